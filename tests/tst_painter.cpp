/*
 * Qt Test cases for the message painter, the bubble pictures and frames, the PDF export job and
 * the print path. Most cases paint fixture messages through an ImagePages wrapper, whose
 * page-break callback keeps each finished page as an image. They then check the painter's page
 * count, its y position or pixels of the page against bubble sizes from textBubble and the layout
 * constants. The PDF cases run ExportMessagesPdf through begin, a write per message and end, then
 * read the file back with readPdf to check its header, end mark and page count. initTestCase must
 * run first: it creates the shared environment and temporary folder, installs the English
 * translation whose strings the error checks compare, and may change the current folder.
 */
#include "jobs/bubblemarkup.h"
#include "jobs/exportmessagespdf.h"
#include "jobs/messagepainter.h"
#include "jobs/mmsprinter.h"
#include "store/msgutil.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/messagefixture.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGlyphRun>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QRawFont>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <stdexcept>
#include <sys/stat.h>

namespace {

constexpr qint32 kDay = 400000000; // an iOS date in 2013

// Pages painted on one image: every page is kept when the next begins.
struct ImagePages
{
    // The page being painted; after a page break it is refilled white, and after end() it holds
    // the last page.
    QImage image;
    // Copies of the finished pages in order, so done.size() is always the painter's page number
    // minus one while painting goes on.
    QList<QImage> done;
    // Painter under test; it draws into image through its painter member and calls the callback
    // below at each page break.
    MessagePainter p;

    // The default 420 x 320 image with content (20, 20) 380 x 260 leaves a 20-unit margin on the
    // left, right and top and 40 units below, where the page number goes.
    explicit ImagePages(QSize size = QSize(420, 320), QRect content = QRect(20, 20, 380, 260))
        : image(size, QImage::Format_ARGB32_Premultiplied)
    {
        image.fill(Qt::white);
        // The callback runs at each page break: it saves the full page, including its number row,
        // before wiping the image for the next page, and returning true lets painting continue.
        p.begin(&image, content, [this] {
            done.append(image.copy());
            p.painter.fillRect(image.rect(), Qt::white);
            return true;
        });
    }
};

// QColor built from a QRgb is always opaque, so the alpha of the premultiplied pixel plays no part
// in the comparison.
bool isBackground(QRgb c)
{
    return QColor(c) == pageBackgroundColor;
}

// Whether any pixel of the rectangle differs from colour.
bool anyOther(const QImage &image, const QRect &r, const QColor &colour)
{
    // Both bounds are inclusive through bottom() and right(); a rectangle with zero height or
    // width has bottom above top, so no pixel is read and the result is false.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (QColor(image.pixel(x, y)) != colour)
                return true;
    return false;
}

struct PdfFacts
{
    bool valid = false;
    // Stays -1 when the file cannot be opened or no page tree with a /Count is found, so a
    // comparison with a real page count fails.
    int pages = -1;
};

// Reads the header, the end-of-file mark and the page count of the page tree.
PdfFacts readPdf(const QString &path)
{
    PdfFacts facts;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return facts;
    const QByteArray data = f.readAll();
    // The end-of-file mark must lie in the last 32 bytes, so a file cut off part way, or one with
    // data after its final mark, is not counted as valid.
    facts.valid = data.startsWith("%PDF-1.") && data.right(32).contains("%%EOF")
            && data.contains("startxref") && data.contains("/Type /Catalog");
    // Latin-1 maps each byte to exactly one character, so binary streams in the file cannot break
    // the decoding; the first /Pages object whose Kids array is directly followed by /Count gives
    // the page count.
    const QRegularExpressionMatch m
            = QRegularExpression("/Type /Pages\\s*/Kids\\s*\\[[^\\]]*\\]\\s*/Count (\\d+)")
                      .match(QString::fromLatin1(data));
    if (m.hasMatch())
        facts.pages = m.captured(1).toInt();
    return facts;
}

// Files of a folder, hidden ones included.
QStringList folderEntries(const QString &dir)
{
    // Only files are listed, not folders, sorted by name; a folder beside the PDF, such as the
    // taken.pdf folder in pdfFailures, never shows in these lists.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QString writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Returns an empty path when the file cannot be opened or fewer bytes are written than given,
    // so callers can test the result with isEmpty().
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return QString();
    return path;
}

// Saves a picture of one plain colour in the given format; an empty string means saving failed.
QString writeImage(const QString &path, QSize size, const char *format, QColor colour = Qt::red)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, format) ? path : QString();
}

} // namespace

// Each private slot is a test function run by QTEST_MAIN in declaration order; every slot with a
// _data partner runs once per row that partner adds.
class TestPainter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstUseFromTwoThreads();
    void ensureSpace_data();
    void ensureSpace();
    void pagesBackgroundAndNumbers();
    void dateHeaders_data();
    void dateHeaders();
    void firstHeaderWhateverTheDate_data();
    void firstHeaderWhateverTheDate();
    void headerAndLabelStayWithBubble_data();
    void headerAndLabelStayWithBubble();
    void senderLabelKeepsItsInk_data();
    void senderLabelKeepsItsInk();
    void bubbleSizes();
    void messageLayout_data();
    void messageLayout();
    void systemItem();
    void sentAndReceivedSides();
    void longTextSplitsAcrossPages();
    void frameStretchKeepsCorners_data();
    void frameStretchKeepsCorners();
    void pdfKeepsTextAndFramesAsVectors();
    void pdfDrawsColourEmojiAsPictures();
    void pdfEmptyDocument();
    void pdfSeveralPages();
    void pdfFailures();
    void hostileContent_data();
    void hostileContent();
    void textAttachmentsOfAMessageAreBounded_data();
    void textAttachmentsOfAMessageAreBounded();
    void printPath();
    void printPreviewSortsOldestFirst();
    void pdfThatCannotBeWritten_data();
    void pdfThatCannotBeWritten();

private:
    // Created in initTestCase and kept for the whole run, so whatever it sets up lasts across all
    // test functions.
    std::unique_ptr<TestEnv> m_env;
    // One temporary folder shared by all tests; each test writes into its own subfolder or file
    // name so their listings do not mix.
    QTemporaryDir m_dir;
    // Kept as a member because an installed translator must outlive its use: the compared texts
    // such as "Print Messages" and "Writing … failed: " come through it.
    QTranslator m_translator;
};

void TestPainter::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    QVERIFY(m_dir.isValid());
    // Failing to load stops the whole run here, before any test compares translated text.
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
    // The placeholder picture of unreadable images lies in bin/bubble.
    const QByteArray bin = qgetenv("PEL_TEST_BIN");
    // When the variable is unset or empty, the current folder is left as it is.
    if (!bin.isEmpty())
        QDir::setCurrent(QString::fromLocal8Bit(bin));
}

void TestPainter::firstUseFromTwoThreads()
{
    // The bubble pictures and font are made on first use, from whichever
    // thread comes first; both threads must get the same complete pictures.
    QImage a, b;
    // Both threads call textBubble with identical arguments, so any difference between a and b
    // comes from the first-use setup racing.
    QThread *t1 = QThread::create([&] { a = textBubble("first use", 300, true); });
    QThread *t2 = QThread::create([&] { b = textBubble("first use", 300, true); });
    t1->start();
    t2->start();
    // Each wait is bounded at 60 seconds so a deadlock in the first-use setup fails the test
    // rather than hanging it.
    QVERIFY(t1->wait(60000));
    QVERIFY(t2->wait(60000));
    delete t1;
    delete t2;
    QVERIFY(!a.isNull());
    QCOMPARE(a, b);
    // A third call from the main thread, after the setup is done, must give the same picture as
    // the racing calls.
    QCOMPARE(a, textBubble("first use", 300, true));

    // The export job writes its PDF files in its own thread.
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (int i = 0; i < 30; ++i)
        fx.message(chat, ann, QString("from a worker %1").arg(i), kDay + i * 61, i % 2);
    const QString path = m_dir.filePath("worker.pdf");
    QString error;
    // Exceptions cannot cross out of the thread, so the lambda catches them and keeps the message
    // in error for the main thread to compare.
    QThread *job = QThread::create([&] {
        try {
            ExportMessagesPdf pdf(path);
            pdf.begin();
            for (_MsgMessage *m : fx.list())
                pdf.write(m);
            pdf.end();
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
    });
    job->start();
    QVERIFY(job->wait(120000));
    delete job;
    QCOMPARE(error, QString());
    const PdfFacts facts = readPdf(path);
    QVERIFY(facts.valid);
    // Two or more pages show that page breaks also work when the job paints away from the main
    // thread.
    QVERIFY(facts.pages >= 2);
}

void TestPainter::ensureSpace_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("y");
    // Content (20, 20) 380 x 260: bottom row 279.
    QTest::newRow("exact fit") << 160 << 100 << 1 << 180;
    // 180 + 101 reaches 281, beyond the content, so ensureSpace starts page 2 and puts y back at
    // the content top, 20.
    QTest::newRow("one unit more") << 160 << 101 << 2 << 20;
    QTest::newRow("at the top, whole page") << 0 << 260 << 1 << 20;
    // y at 320 is already below the content, so even one unit of height starts a new page.
    QTest::newRow("below the content") << 300 << 1 << 2 << 20;
    // y at 279 with nothing to fit ends at 279, within the content, so page 1 stays; the y column
    // is only checked when the page changes.
    QTest::newRow("zero height at the last row") << 259 << 0 << 1 << 279;
}

void TestPainter::ensureSpace()
{
    QFETCH(int, offset);
    QFETCH(int, height);
    QFETCH(int, page);
    QFETCH(int, y);
    ImagePages pages;
    // y is set directly so each row starts from a known position without painting anything first.
    pages.p.y = pages.p.content.top() + offset;
    pages.p.ensureSpace(height);
    QCOMPARE(pages.p.page, page);
    // Each break fires the ImagePages callback once, so the saved pages match the breaks.
    QCOMPARE(pages.done.size(), page - 1);
    // Without a break y must be untouched; after a break the expected y is the content top, 20 in
    // every such row.
    if (page == 1)
        QCOMPARE(pages.p.y - pages.p.content.top(), offset);
    else
        QCOMPARE(pages.p.y, y);
}

void TestPainter::pagesBackgroundAndNumbers()
{
    ImagePages pages;
    const QRect c = pages.p.content;
    QCOMPARE(pages.p.page, 1);
    QCOMPARE(pages.p.y, c.top());
    // y at the bottom row, 279, plus 2 units reaches 281, past the content, which forces the break
    // to page 2.
    pages.p.y = c.bottom();
    pages.p.ensureSpace(2);
    QCOMPARE(pages.p.page, 2);
    // end() finishes the last page, so pages.image now holds page 2 with its number drawn.
    pages.p.end();

    const QList<QImage> all {pages.done.at(0), pages.image};
    for (const QImage &img : all) {
        // Both corners of the content show the page background, while the pixel just left of the
        // content is not the background.
        QVERIFY(isBackground(img.pixel(c.left(), c.top())));
        QVERIFY(isBackground(img.pixel(c.right(), c.bottom())));
        QVERIFY(!isBackground(img.pixel(c.left() - 1, c.top())));
        // The number sits right-aligned in the 18 rows starting 2 below the content.
        const QRect numberRow(c.left(), c.bottom() + 2, c.width(), 18);
        // The number is right-aligned: the 21 columns ending at the content's right edge, in rows
        // 281 to 298 for the default page, hold ink.
        QVERIFY(anyOther(img, QRect(c.right() - 20, numberRow.top(), 21, 18), Qt::white));
        // The left half of the number row stays white, so the number is not left-aligned or
        // centred across the row.
        QVERIFY(!anyOther(img, QRect(c.left(), numberRow.top(), c.width() / 2, 18), Qt::white));
        // The row right under the content, 280 for the default page, stays white and separates the
        // content from the number.
        QVERIFY(!anyOther(img, QRect(c.left(), c.bottom() + 1, c.width(), 1), Qt::white));
    }
    // Page 1 and page 2 show different numbers.
    const QRect number(c.right() - 20, c.bottom() + 2, 21, 18);
    // The two number areas differ in pixels, which shows each page draws its own number rather
    // than a fixed mark.
    QVERIFY(pages.done.at(0).copy(number) != pages.image.copy(number));
}

void TestPainter::dateHeaders_data()
{
    QTest::addColumn<int>("gap");
    QTest::addColumn<bool>("pageBreak");
    QTest::addColumn<int>("headers");
    // A second date header appears only when the gap is more than 60 seconds: 61 gives two headers
    // and 60 gives one.
    QTest::newRow("61 seconds") << 61 << false << 2;
    QTest::newRow("60 seconds") << 60 << false << 1;
    QTest::newRow("0 seconds") << 0 << false << 1;
    // A page break alone does not bring a header: with a 60-second gap the new page starts with
    // the bubble.
    QTest::newRow("60 seconds over a page break") << 60 << true << 1;
    QTest::newRow("61 seconds over a page break") << 61 << true << 2;
    // A message older than the last header never gets one, since the gap is not positive.
    QTest::newRow("older than the last header") << -3600 << false << 1;
}

void TestPainter::dateHeaders()
{
    QFETCH(int, gap);
    QFETCH(bool, pageBreak);
    QFETCH(int, headers);
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    _MsgMessage *first = fx.message(chat, ann, "a", kDay);
    _MsgMessage *second = fx.message(chat, ann, "b", kDay + gap);

    // A page of 900 content rows holds both messages, so only the forced ensureSpace below can
    // cause a break.
    ImagePages pages(QSize(420, 1000), QRect(20, 20, 380, 900));
    pages.p.paintMessage(first);
    // The painter keeps the header time with kIosEpochOffset added to the message's iOS seconds.
    QCOMPARE(pages.p.lastHeaderTime, qint64(kDay) + kIosEpochOffset);
    if (pageBreak) {
        // Asking for 10000 units, more than any page holds, forces a break to page 2 from any y.
        pages.p.ensureSpace(10000);
        QCOMPARE(pages.p.page, 2);
    }
    const int before = pages.p.y;
    pages.p.paintMessage(second);
    // The second message's bubble is measured with the same width the painter allows, so heights
    // match whatever font is used.
    const int bubble
            = textBubble("b", pages.p.maxBubbleWidth(), false).height() + messagepaint::kBubbleGap;
    // The advance is the bubble plus its gap, plus kHeaderHeight only when a second header was
    // drawn.
    QCOMPARE(pages.p.y - before, bubble + (headers == 2 ? messagepaint::kHeaderHeight : 0));
}

void TestPainter::firstHeaderWhateverTheDate_data()
{
    QTest::addColumn<qint32>("date"); // iOS seconds
    QTest::newRow("2013") << kDay;
    // The second and third rows give iOS dates before the Unix epoch and the fourth an even older
    // one, so the header must not depend on the date being positive.
    QTest::newRow("1970-01-01 00:00:30") << qint32(-978307200 + 30);
    QTest::newRow("1969") << qint32(-1000000000);
    QTest::newRow("1950") << qint32(-1600000000);
}

void TestPainter::firstHeaderWhateverTheDate()
{
    // The printout and the HTML page agree: the first message of a document
    // gets its date header, however old it is.
    QFETCH(qint32, date);
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    _MsgMessage *m = fx.message(chat, ann, "old", date);

    ImagePages pages;
    pages.p.paintMessage(m);
    // Even for negative iOS seconds, the header time is the date plus kIosEpochOffset.
    QCOMPARE(pages.p.lastHeaderTime, qint64(date) + kIosEpochOffset);
    const int bubble = textBubble("old", pages.p.maxBubbleWidth(), false).height();
    // The first message always takes header, bubble and gap from the content top.
    QCOMPARE(pages.p.y - pages.p.content.top(),
             messagepaint::kHeaderHeight + bubble + messagepaint::kBubbleGap);
    // Ink in the header's row.
    const QRect c = pages.p.content;
    // Ink in the first 22 rows shows the header was drawn, not just space left for it.
    QVERIFY(anyOther(pages.image, QRect(c.left(), c.top(), c.width(), 22), pageBackgroundColor));

    QString html;
    // kNoDateHeader is the same start state the painter has before its first message, so both
    // paths start alike.
    qint64 state = kNoDateHeader;
    appendMessageMarkup(html, *m, state, viewAttachmentRefs());
    // The HTML markup holds one date header div, and its state moves to the same time as the
    // painter's lastHeaderTime.
    QCOMPARE(html.count("<div class=\"dt\">"), 1);
    QCOMPARE(state, pages.p.lastHeaderTime);
}

void TestPainter::headerAndLabelStayWithBubble_data()
{
    // room: what is left on page 1 before the message; the bubble (52
    // units) does not fit there, what stands above it would.
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("group");
    QTest::newRow("date header") << true << false;
    QTest::newRow("sender label") << false << true;
    QTest::newRow("date header and sender label") << true << true;
}

void TestPainter::headerAndLabelStayWithBubble()
{
    QFETCH(bool, header);
    QFETCH(bool, group);
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgHandle *bob = fx.handle("+15550102", "Bob");
    _MsgChat *chat = group ? fx.chat({ann, bob}) : fx.chat({ann});
    _MsgMessage *first = fx.message(chat, ann, "first", kDay);
    // A 3600-second gap gives the second message a date header; 5 seconds, within the 60 that
    // allow no header, gives none.
    _MsgMessage *second = fx.message(chat, ann, "second", header ? kDay + 3600 : kDay + 5);

    ImagePages pages;
    pages.p.paintMessage(first);
    // In a group chat a received message also carries the sender label above its bubble, so above
    // is the height of what precedes the bubble.
    const int above = (header ? messagepaint::kHeaderHeight : 0)
            + (group ? messagepaint::kLabelHeight : 0);
    const QRect c = pages.p.content;
    // Leave room for what goes above the bubble and a little more.
    pages.p.y = c.bottom() + 1 - (above + 20);
    const int before = pages.p.y;
    pages.p.paintMessage(second);

    QCOMPARE(pages.p.page, 2);
    const int bubble = textBubble("second", pages.p.maxBubbleWidth(), false).height();
    // On page 2 the message starts at the content top: header and label, then the bubble and its
    // gap.
    QCOMPARE(pages.p.y - c.top(), above + bubble + messagepaint::kBubbleGap);
    // Nothing of the message was left at the foot of page 1.
    QCOMPARE(pages.done.size(), 1);
    // From the saved y to the content's last row, page 1 shows only background, so the header or
    // label was not left behind.
    QVERIFY(!anyOther(pages.done.at(0), QRect(c.left(), before, c.width(), c.bottom() + 1 - before),
                      pageBackgroundColor));
    // On page 2 the header or label is ink above the bubble.
    QVERIFY(anyOther(pages.image, QRect(c.left(), c.top(), c.width(), above), pageBackgroundColor));
}

void TestPainter::senderLabelKeepsItsInk_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("brackets and bar") << QStringLiteral("[Jo|y] {q}");
    QTest::newRow("arabic") << QString::fromUtf8("\u0642 \u064a \u062c \u0639");
    QTest::newRow("stacked marks") << QString::fromUtf8("\u1ec6 \u1ed6 \u01c5 \u1e68");
}

// A sender's name is drawn in a box one unit lower than a line of its font
// (the label advances by a whole line): descenders and stacked marks that
// reach the line's edge rows must still be painted, as they are when the
// same text is drawn without a box to stay in.
void TestPainter::senderLabelKeepsItsInk()
{
    // Each name has marks, brackets or descenders that reach the edges of its line in the
    // painter's font.
    QFETCH(QString, name);
    MessageFixture fx;
    _MsgHandle *sender = fx.handle("+15550101", name);
    _MsgChat *chat = fx.chat({sender, fx.handle("+15550102", "Bob")});
    ImagePages pages;
    pages.p.paintMessage(fx.message(chat, sender, "hello", kDay));
    const QRect c = pages.p.content;
    // The label box starts at the content top plus the date header, 25 units in on each side, 18
    // rows high.
    const QRect box(c.left() + 25, c.top() + messagepaint::kHeaderHeight, c.width() - 50, 18);

    // A reference page of plain background with the same text drawn unclipped in the same box,
    // font and pen as the painter used.
    QImage reference(pages.image.size(), pages.image.format());
    reference.fill(pageBackgroundColor);
    {
        QPainter p(&reference);
        p.setFont(pages.p.painter.font());
        p.setPen(pages.p.painter.pen());
        // TextDontClip lets glyphs spill past the box, which is what the painted label must match.
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, name);
    }
    // The rows of the label's line, between the date header and the bubble.
    const QRect line(c.left(), box.top() - 2, c.width(), messagepaint::kLabelHeight + 2);
    const QRect outsideBox(c.left(), box.bottom() + 1, c.width(), 1);
    const QRect aboveBox(c.left(), box.top() - 2, c.width(), 2);
    // Guards the test itself: when a font draws every glyph inside the box, the comparison below
    // would pass without checking anything.
    QVERIFY2(anyOther(reference, outsideBox, pageBackgroundColor)
                     || anyOther(reference, aboveBox, pageBackgroundColor),
             "the fixture's name has no ink outside the 18-unit box in this font");
    // Exact pixel equality over the line shows the painter neither clipped nor moved the label.
    QCOMPARE(pages.image.copy(line), reference.copy(line));
}

void TestPainter::bubbleSizes()
{
    const QImage one = textBubble("Hello", 500, false);
    // Short text gets at least the minimum width, and one line gets exactly the minimum height.
    QVERIFY(one.width() >= messagepaint::kMinBubbleWidth);
    QCOMPARE(one.height(), messagepaint::kMinBubbleHeight);
    // An empty sent text still gives a bubble of 90 x 52, the smallest size.
    QCOMPARE(textBubble("", 500, true).size(), QSize(90, 52));
    // Wrapped text stays within the width and grows downwards.
    const QImage wrapped = textBubble(QString("word ").repeated(200), 300, true);
    QVERIFY(wrapped.width() <= 300);
    QVERIFY(wrapped.height() > 100);

    QImage small(10, 10, QImage::Format_RGB32);
    small.fill(Qt::red);
    // A 10 x 10 picture is not shrunk into a tiny bubble: the bubble keeps the 90 x 52 minimum.
    QCOMPARE(imageBubble(small, false).size(), QSize(90, 52));
    QImage wide(100, 40, QImage::Format_RGB32);
    wide.fill(Qt::red);
    for (bool sent : {false, true}) {
        const QImage b = imageBubble(wide, sent);
        // A 100 x 40 picture gives a 150 x 70 bubble on either side, the same size whoever spoke.
        QCOMPARE(b.size(), QSize(150, 70));
        // The picture fills 100 x 50 units from (20 or 30, 10).
        const int left = sent ? 20 : 30;
        // Row 57 lies inside the picture and is red; row 62 below it and row 8 above its top at 10
        // are not.
        QCOMPARE(QColor(b.pixel(left + 50, 10 + 47)), QColor(Qt::red));
        QVERIFY(QColor(b.pixel(left + 50, 10 + 52)) != QColor(Qt::red));
        QVERIFY(QColor(b.pixel(left + 50, 8)) != QColor(Qt::red));
    }
    // A null picture gives a null bubble, so callers can tell no bubble was made.
    QVERIFY(imageBubble(QImage(), true).isNull());
}

void TestPainter::messageLayout_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("advance"); // y moved by the message after its date header

    const int gap = messagepaint::kBubbleGap;
    const int label = messagepaint::kLabelHeight;
    // A 40 x 30 picture has a 120 x 90 thumbnail: a 170 x 120 bubble.
    QTest::newRow("no text, no attachment: an empty bubble") << "empty" << 52 + gap;
    QTest::newRow("group, received, two images: name before each")
            << "group2images" << 2 * (label + 120 + gap);
    QTest::newRow("group, sent, image: no name") << "groupSentImage" << 120 + gap;
    QTest::newRow("one-to-one, received, image") << "image" << 120 + gap;
    QTest::newRow("video tag") << "video/mp4" << 52 + gap;
    QTest::newRow("audio tag") << "AUDIO/AMR" << 52 + gap;
    QTest::newRow("other attachment tag") << "application/pdf" << 52 + gap;
    // A readable contact card is painted as a 90-row picture in a bubble 30 rows taller.
    QTest::newRow("contact card picture") << "vcard" << 90 + 30 + gap;
    QTest::newRow("unreadable contact card") << "badvcard" << 52 + gap;
    QTest::newRow("text file shown") << "textfile" << 52 + gap;
    // A missing text file paints no bubble, yet the gap after the message is still added.
    QTest::newRow("missing text file: only the gap") << "missingtext" << gap;
    QTest::newRow("broken image: placeholder picture") << "brokenimage" << 120 + gap;
    QTest::newRow("text and image") << "textAndImage" << 52 + gap + 120 + gap;
}

void TestPainter::messageLayout()
{
    QFETCH(QString, kind);
    QFETCH(int, advance);
    // A hash of the kind names the folder, since kinds such as "video/mp4" contain a slash that
    // cannot go into one folder name.
    const QString dir = m_dir.filePath(QString("layout-%1").arg(QString::number(qHash(kind))));
    QVERIFY(QDir().mkpath(dir));
    const QString picture = writeImage(dir + "/p.png", QSize(40, 30), "PNG");
    QVERIFY(!picture.isEmpty());

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgHandle *bob = fx.handle("+15550102");
    _MsgChat *group = fx.chat({ann, bob});
    _MsgChat *single = fx.chat({ann});
    _MsgMessage *m = nullptr;
    if (kind == "empty") {
        m = fx.message(single, ann, "");
    } else if (kind == "group2images") {
        m = fx.message(group, bob, "");
        fx.attach(m, "image/png", picture);
        fx.attach(m, "image/png", writeImage(dir + "/q.png", QSize(40, 30), "PNG"));
    } else if (kind == "groupSentImage") {
        m = fx.message(group, nullptr, "", kDay, true);
        fx.attach(m, "image/png", picture);
    } else if (kind == "image") {
        // The text is only spaces and a newline, and the type is in capitals: only one image
        // bubble is expected, so blank text gets no bubble and type matching ignores case.
        m = fx.message(single, ann, "  \n ");
        fx.attach(m, "IMAGE/PNG", picture);
    } else if (kind == "vcard" || kind == "badvcard") {
        m = fx.message(single, ann, "");
        const QByteArray card = kind == "vcard"
                ? "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nTEL:+15550101\r\nEND:VCARD\r\n"
                : QByteArray("not a card");
        // Both cards get the type "text/X-VCARD" in mixed case; only the file's content decides
        // between picture and tag.
        fx.attach(m, "text/X-VCARD", writeFile(dir + "/c.vcf", card));
    } else if (kind == "textfile") {
        m = fx.message(single, ann, "");
        fx.attach(m, "text/plain", writeFile(dir + "/t.txt", "short note"));
    } else if (kind == "missingtext") {
        m = fx.message(single, ann, "");
        fx.attach(m, "text/plain", dir + "/absent.txt");
    } else if (kind == "brokenimage") {
        m = fx.message(single, ann, "");
        fx.attach(m, "image/jpeg",
                  writeFile(dir + "/b.jpg", QByteArray("\xff\xd8\xff\xe0 broken", 12)));
    } else if (kind == "textAndImage") {
        m = fx.message(single, ann, "hello");
        fx.attach(m, "image/png", picture);
    } else {
        m = fx.message(single, ann, "");
        // Any other kind is used as the MIME type itself, with a file that does not exist: the
        // painter shows a tag bubble without reading it.
        fx.attach(m, kind, dir + "/x.bin");
    }
    // The content is 1100 rows tall, so every kind fits on page 1 and the advance is not split by
    // a break.
    ImagePages pages(QSize(800, 1200), QRect(20, 20, 700, 1100));
    pages.p.paintMessage(m);
    QCOMPARE(pages.p.y - pages.p.content.top() - messagepaint::kHeaderHeight, advance);
    QCOMPARE(pages.p.page, 1);
}

void TestPainter::systemItem()
{
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    _MsgMessage *m = fx.message(chat, ann, "ignored", kDay);
    // Item type 2 turns the message into a system line showing group_title, and the message text
    // is not drawn.
    m->item_type = 2;
    m->group_title = "Weekend \xF0\x9F\x98\x80 plans";
    ImagePages pages;
    const QFont before = pages.p.painter.font();
    pages.p.paintMessage(m);
    // After painting, the font is back to the 12-point font it had before: the system line's own
    // font must not leak into later messages.
    QCOMPARE(pages.p.painter.font().pointSize(), 12);
    QCOMPARE(pages.p.painter.font(), before);
    // The header time keeps its start value, so the next ordinary message is still the first to
    // need a header.
    QCOMPARE(pages.p.lastHeaderTime, kNoDateHeader); // no date header, no bubble
    const int advance = pages.p.y - pages.p.content.top();
    // The line takes more than 8 but fewer than 60 rows, one line of text and its spacing.
    QVERIFY(advance > 8 && advance < 60);
    // The line is centred: ink on both sides of the middle, none at the edges.
    const QRect c = pages.p.content;
    // The first 6 columns of the line's rows are background while 40 columns round the middle hold
    // ink, so the text is centred.
    QVERIFY(!anyOther(pages.image, QRect(c.left(), c.top(), 6, advance), pageBackgroundColor));
    QVERIFY(anyOther(pages.image, QRect(c.center().x() - 20, c.top(), 40, advance),
                     pageBackgroundColor));
    // The next ordinary message gets its date header and a bubble.
    _MsgMessage *next = fx.message(chat, ann, "after", kDay + 5);
    pages.p.paintMessage(next);
    // A positive header time shows the next message drew a date header.
    QVERIFY(pages.p.lastHeaderTime > 0);
}

void TestPainter::sentAndReceivedSides()
{
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (bool sent : {false, true}) {
        _MsgMessage *m = fx.message(chat, ann, "side", kDay, sent);
        ImagePages pages;
        const QRect c = pages.p.content;
        pages.p.paintMessage(m);
        const QImage bubble = textBubble("side", pages.p.maxBubbleWidth(), sent);
        const int top = c.top() + messagepaint::kHeaderHeight;
        // A sent bubble ends at the content's right edge and a received one starts at its left
        // edge, both right below the date header.
        const QRect expected(sent ? c.right() - bubble.width() : c.left(), top, bubble.width(),
                             bubble.height());
        // The painted area must equal the bubble picture pixel for pixel, converted to the page's
        // format.
        QCOMPARE(pages.image.copy(expected), bubble.convertToFormat(pages.image.format()));
        // Nothing else painted in the bubble's rows.
        const QRect rest = sent
                ? QRect(c.left(), top, expected.left() - c.left(), bubble.height())
                : QRect(expected.right() + 1, top, c.right() - expected.right(), bubble.height());
        QVERIFY(!anyOther(pages.image, rest, pageBackgroundColor));
    }
}

void TestPainter::longTextSplitsAcrossPages()
{
    // A text taller than a page is cut into bubbles of at most a page each,
    // and nothing of it is lost below the page's edge.
    const QString text = QString("line of words\n").repeated(200).trimmed();
    // The last argument caps each bubble's height at 260, the content height of a default page.
    const QList<QImage> bubbles = textBubbles(text, 380, false, 260);
    QVERIFY(bubbles.size() > 2);
    // A word longer than a line is broken inside, not run off the bubble.
    const QList<QImage> word = textBubbles(QString(20000, QChar('x')), 380, true, 260);
    QVERIFY(word.size() > 2);
    for (const QImage &b : word)
        QVERIFY2(b.height() <= 260 && b.width() <= 380,
                 qPrintable(QString("%1x%2").arg(b.width()).arg(b.height())));
    for (const QImage &b : bubbles)
        QVERIFY2(b.height() <= 260 && b.width() <= 380,
                 qPrintable(QString("%1x%2").arg(b.width()).arg(b.height())));

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgMessage *m = fx.message(fx.chat({ann}), ann, text, kDay);
    ImagePages pages;
    pages.p.paintMessage(m);
    // Each bubble fills at most a page, so the painter needs at least as many pages as there are
    // bubbles.
    QVERIFY(pages.p.page >= bubbles.size());
    // After the last bubble y is at most one gap past the content, so nothing was drawn beyond the
    // page's bottom.
    QVERIFY(pages.p.y <= pages.p.content.bottom() + 1 + messagepaint::kBubbleGap);
}

void TestPainter::frameStretchKeepsCorners_data()
{
    QTest::addColumn<bool>("sent");
    QTest::newRow("received") << false;
    QTest::newRow("sent") << true;
}

void TestPainter::frameStretchKeepsCorners()
{
    // A frame of any size has the same corners and tail as any other: only
    // its middle stretches.
    QFETCH(bool, sent);
    // Each side has its own fixed corner sizes, the edges of the frame that must not stretch.
    const int left = sent ? messagepaint::kSentLeft : messagepaint::kReceivedLeft;
    const int right = sent ? messagepaint::kSentRight : messagepaint::kReceivedRight;
    const int top = sent ? messagepaint::kSentTop : messagepaint::kReceivedTop;
    const int bottom = sent ? messagepaint::kSentBottom : messagepaint::kReceivedBottom;
    // Draws a frame of the given size on page background, so the frame's outline and fill can be
    // compared.
    auto frame = [sent](QSize size) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(pageBackgroundColor);
        QPainter p(&image);
        drawBubble(p, image.rect(), sent);
        return image;
    };
    // The big frame is 210 units wider and 110 units taller than the small one: 310 − 100 and 170
    // − 60.
    const QImage small = frame(QSize(100, 60));
    const QImage big = frame(QSize(310, 170));
    // Corner cells, anchored at their own edges (the far cells sit one unit in).
    const QRect smallCells[4] = {{0, 0, left, top},
                                 {100 - right - 1, 0, right, top},
                                 {0, 60 - bottom - 1, left, bottom},
                                 {100 - right - 1, 60 - bottom - 1, right, bottom}};
    // Each cell is moved by the size difference in the direction of its edge, so right and bottom
    // cells move and left and top cells stay.
    const QPoint bigOffset[4] = {{0, 0}, {210, 0}, {0, 110}, {210, 110}};
    for (int i = 0; i < 4; ++i)
        QCOMPARE(big.copy(smallCells[i].translated(bigOffset[i])), small.copy(smallCells[i]));
    // The body is filled with the speaker's colour, the page shows around it.
    QCOMPARE(QColor(big.pixel(155, 85)), sent ? QColor(197, 232, 176) : QColor(Qt::white));
    // The top corner away from the tail is outside the rounded frame and shows the page.
    QVERIFY(isBackground(big.pixel(sent ? 1 : 308, 1)));
    // The tail reaches down on the speaker's side only.
    QVERIFY(!isBackground(big.pixel(sent ? 305 : 4, 165)));
    QVERIFY(isBackground(big.pixel(sent ? 4 : 305, 165)));
}

void TestPainter::pdfKeepsTextAndFramesAsVectors()
{
    // Bubbles of text are frames and text in the file, not pictures: a
    // picture appears only for a picture attachment, the font is embedded
    // as the subset used, and the file stays small.
    const QString dir = m_dir.filePath("vectors");
    QVERIFY(QDir().mkpath(dir));
    // The picture is written beside the export folder, not into it.
    const QString picture = writeImage(dir + "/../vectors-p.png", QSize(60, 40), "PNG");
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
        _MsgMessage *m = fx.message(chat, ann,
                                    QString("message %1 with a few words to wrap").arg(i),
                                    kDay + i * 4000, i % 2 == 0);
        if (i == 100)
            fx.attach(m, "image/png", picture);
    }
    const QString path = dir + "/Ann.pdf";
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        for (_MsgMessage *m : fx.list())
            pdf.write(m);
        pdf.end();
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    QVERIFY(readPdf(path).valid);
    // Exactly one image object: the one picture attachment; text bubbles add none.
    QCOMPARE(data.count("/Subtype /Image"), 1);
    // With 300 messages the file must stay under 2048 bytes per message, about 600 KB in all.
    QVERIFY2(data.size() < kMessages * 2048, QByteArray::number(data.size()));
    // /FontFile2 points to the embedded TrueType font's object; its number is found and used to
    // find that object.
    const QRegularExpressionMatch font
            = QRegularExpression("/FontFile2 (\\d+) 0 R").match(QString::fromLatin1(data));
    QVERIFY(font.hasMatch());
    // Length1 of that object is the font file's length before compression; under 100000 bytes
    // indicates a subset was embedded.
    const QRegularExpressionMatch length
            = QRegularExpression("\\n" + font.captured(1) + " 0 obj\\s*<<\\s*/Length1 (\\d+)")
                      .match(QString::fromLatin1(data));
    QVERIFY(length.hasMatch());
    QVERIFY2(length.captured(1).toInt() < 100000, qPrintable(length.captured(1)));
}

void TestPainter::pdfDrawsColourEmojiAsPictures()
{
    // A PDF cannot show a colour font's glyphs: an emoji left in the text
    // (one without a placeholder) is drawn as a picture, the rest as text.
    const QString emoji = QString::fromUtf8("\xF0\x9F\xA4\x94"); // thinking face
    // The layout shows which font the bubble font falls back to for the emoji, as a real bubble
    // would use.
    QTextLayout probe(emoji, bubbleFont());
    probe.beginLayout();
    probe.createLine();
    probe.endLayout();
    const QList<QGlyphRun> runs = probe.glyphRuns();
    // CBDT is the OpenType table of colour bitmap glyphs; without it there is no colour emoji font
    // to test with, so the test is skipped.
    if (runs.isEmpty() || runs.first().rawFont().fontTable("CBDT").isEmpty())
        QSKIP("no colour emoji font here");
    const QString dir = m_dir.filePath("emoji");
    QVERIFY(QDir().mkpath(dir));
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    fx.message(fx.chat({ann}), ann, "Look at this " + emoji + " and that", kDay);
    const QString path = dir + "/Ann.pdf";
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        for (_MsgMessage *m : fx.list())
            pdf.write(m);
        pdf.end();
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    QVERIFY(data.contains("/Subtype /Image")); // the picture (and its alpha mask)
    // The emoji font's name is absent, so its glyphs were not embedded as a font.
    QVERIFY(!data.contains("Emoji")); // no font of pictures embedded
}

void TestPainter::pdfEmptyDocument()
{
    const QString dir = m_dir.filePath("empty");
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + "/Ann.pdf";
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        // begin already opens page 1, so a document with no messages still has one page.
        QCOMPARE(pdf.messagePainter().page, 1);
        // The file shows at its name only after end; until then it is written somewhere else.
        QVERIFY(!QFile::exists(path)); // only once complete
        pdf.end();
    }
    const PdfFacts facts = readPdf(path);
    QVERIFY(facts.valid);
    QCOMPARE(facts.pages, 1);
    // Only the finished file remains, nothing written along the way is left in the folder.
    QCOMPARE(folderEntries(dir), QStringList {"Ann.pdf"});
    // The file is readable by other users.
    QVERIFY(QFileInfo(path).permissions() & QFile::ReadOther);
}

void TestPainter::pdfSeveralPages()
{
    const QString dir = m_dir.filePath("several");
    QVERIFY(QDir().mkpath(dir));
    const QString picture = writeImage(dir + "/../several-p.png", QSize(60, 40), "PNG");
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgHandle *bob = fx.handle("+15550102", "Bob");
    _MsgChat *group = fx.chat({ann, bob});
    for (int i = 0; i < 60; ++i) {
        // Every third message (i % 3 == 0) is sent with no sender handle, the others come from
        // Ann.
        _MsgMessage *m = fx.message(group, i % 3 ? ann : nullptr,
                                    QString("message %1 \xF0\x9F\x98\x80").arg(i), kDay + i * 90,
                                    i % 3 == 0);
        if (i % 10 == 0)
            fx.attach(m, "image/png", picture);
        // Messages 0, 25 and 50 become item type 3, mixing another kind of item among the bubbles.
        if (i % 25 == 0)
            m->item_type = 3;
    }
    const QString path = dir + "/group.pdf";
    int pages = 0;
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        for (_MsgMessage *m : fx.list())
            pdf.write(m);
        // The page number is read before end, so it counts the pages painted, which the file's
        // page tree must then list.
        pages = pdf.messagePainter().page;
        pdf.end();
    }
    QVERIFY(pages >= 3);
    const PdfFacts facts = readPdf(path);
    QVERIFY(facts.valid);
    QCOMPARE(facts.pages, pages);
}

void TestPainter::pdfFailures()
{
    const QString dir = m_dir.filePath("failures");
    QVERIFY(QDir().mkpath(dir));

    // A folder that does not exist: begin reports it, nothing is written.
    {
        ExportMessagesPdf pdf(dir + "/missing/x.pdf");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pdf.begin());
        // write after a failed begin does not throw, even with a null message; only begin and end
        // report the failure.
        pdf.write(nullptr);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, pdf.end());
    }
    // The export does not create the missing folder.
    QVERIFY(!QFileInfo::exists(dir + "/missing"));

    // Released without end (a cancelled export): the older file stays as it was.
    const QString path = dir + "/old.pdf";
    QVERIFY(!writeFile(path, "older export").isEmpty());
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101");
    _MsgMessage *m = fx.message(fx.chat({ann}), ann, "new", kDay);
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        pdf.write(m);
        // While writing, one file sits beside old.pdf, which itself is untouched until end.
        QCOMPARE(folderEntries(dir).size(), 2); // the file being written beside it
    }
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    // Releasing the job without end leaves the older file's bytes as they were and removes the
    // file being written.
    QCOMPARE(old.readAll(), QByteArray("older export"));
    QCOMPARE(folderEntries(dir), QStringList {"old.pdf"});

    // Nothing at the name is ever replaced, not an older file, not a folder:
    // the complete file takes the next free name.
    QVERIFY(QDir().mkpath(dir + "/taken.pdf/inside"));
    // An older file named old.pdf and a folder named taken.pdf each make the export take the name
    // with "(1)" added before the extension.
    for (const auto &[wanted, took] : {std::pair {QString("old.pdf"), QString("old(1).pdf")},
                                       std::pair {QString("taken.pdf"), QString("taken(1).pdf")}}) {
        ExportMessagesPdf pdf(dir + "/" + wanted);
        pdf.begin();
        pdf.write(m);
        pdf.end();
        // path() reports the name actually used, which may differ from the one asked for.
        QCOMPARE(pdf.path(), dir + "/" + took);
        QVERIFY(readPdf(dir + "/" + took).valid);
    }
    QFile older(path);
    QVERIFY(older.open(QIODevice::ReadOnly));
    QCOMPARE(older.readAll(), QByteArray("older export"));
    QVERIFY(QFileInfo(dir + "/taken.pdf/inside").isDir());
    // The listing has files only, so the taken.pdf folder does not show even though it still
    // exists.
    QCOMPARE(folderEntries(dir), (QStringList {"old(1).pdf", "old.pdf", "taken(1).pdf"}));
}

void TestPainter::hostileContent_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("one word of 300000 letters") << "longword";
    QTest::newRow("text over the painted limit, emoji at the cut") << "overlimit";
    QTest::newRow("PNG header claiming 60000 x 60000") << "hugeheader";
    QTest::newRow("large real picture") << "largepicture";
    QTest::newRow("tall thin picture") << "tallpicture";
    QTest::newRow("random bytes as JPEG") << "garbageimage";
    QTest::newRow("3000 messages") << "many";
    QTest::newRow("5 MiB text attachment") << "bigtextfile";
    QTest::newRow("text attachment is a pipe") << "fifo";
    QTest::newRow("text attachment is a folder") << "folder";
    QTest::newRow("sender name of 100000 letters") << "longname";
    QTest::newRow("system line of 200000 letters") << "longsystem";
    QTest::newRow("null attachment and date extremes") << "extremes";
}

void TestPainter::hostileContent()
{
    QFETCH(QString, kind);
    // A hash of the kind names the folder, so each row writes into its own folder.
    const QString dir = m_dir.filePath("hostile-" + QString::number(qHash(kind)));
    QVERIFY(QDir().mkpath(dir));
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgHandle *bob = fx.handle("+15550102", "Bob");
    _MsgChat *single = fx.chat({ann});
    _MsgChat *group = fx.chat({ann, bob});
    _MsgMessage *m = fx.message(single, ann, "", kDay);
    if (kind == "longword") {
        m->text = QString(300000, QChar('x'));
    } else if (kind == "overlimit") {
        // The text ends one character before the painted limit with an emoji of two UTF-16 units,
        // so the cut falls inside that character.
        m->text = QString(messagepaint::kMaxPaintedText - 1, QChar('a'))
                + QString::fromUtf8("\xF0\x9F\x98\x80 tail");
    } else if (kind == "hugeheader") {
        // A PNG signature and header chunk stating the size given in the row name, followed by 4
        // zero bytes, with no image data after it.
        QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x06\0\0\0", 29);
        png += QByteArray(4, '\0');
        fx.attach(m, "image/png", writeFile(dir + "/h.png", png));
    } else if (kind == "largepicture") {
        fx.attach(m, "image/png", writeImage(dir + "/l.png", QSize(4000, 3000), "PNG"));
    } else if (kind == "tallpicture") {
        fx.attach(m, "image/png", writeImage(dir + "/t.png", QSize(3, 30000), "PNG"));
    } else if (kind == "garbageimage") {
        // 64 KiB of bytes computed from their index, so each run writes the same content, starting
        // with the three bytes of a JPEG start marker.
        QByteArray junk(65536, '\0');
        for (int i = 0; i < junk.size(); ++i)
            junk[i] = char((i * 7919) ^ (i >> 3));
        junk.replace(0, 3, "\xff\xd8\xff");
        fx.attach(m, "image/jpeg", writeFile(dir + "/g.jpg", junk));
    } else if (kind == "many") {
        for (int i = 0; i < 3000; ++i)
            fx.message(group, i % 2 ? ann : bob, QString("message number %1").arg(i), kDay + i * 30,
                       i % 5 == 0);
    } else if (kind == "bigtextfile") {
        fx.attach(m, "text/plain", writeFile(dir + "/big.txt", QByteArray(5 << 20, 'y')));
    } else if (kind == "fifo") {
        // A named pipe with a .txt name: opening it for reading would block until a writer comes,
        // so the export must not wait on it.
        QVERIFY(mkfifo(QFile::encodeName(dir + "/pipe.txt").constData(), 0600) == 0);
        fx.attach(m, "text/plain", dir + "/pipe.txt");
    } else if (kind == "folder") {
        // A folder carrying a .txt name stands where a text file is expected.
        QVERIFY(QDir().mkpath(dir + "/sub.txt"));
        fx.attach(m, "text/plain", dir + "/sub.txt");
    } else if (kind == "longname") {
        // The 100000-letter name goes to Bob, and the message is from Bob in a group, so the name
        // is drawn as a sender label.
        bob->contactName = QString(100000, QChar('N'));
        m = fx.message(group, bob, "hi", kDay);
    } else if (kind == "longsystem") {
        m->item_type = 2;
        m->group_title = QString(200000, QChar('T'));
    } else if (kind == "extremes") {
        m->date = std::numeric_limits<qint32>::min();
        // An attachment key with a null pointer; the export must get past it.
        m->attachments.insert("0", nullptr);
        // A message with no chat and no sender, at the largest iOS date, while the first message
        // has the smallest.
        fx.message(nullptr, nullptr, "no chat", std::numeric_limits<qint32>::max());
    }
    const QString path = dir + "/out.pdf";
    QElapsedTimer timer;
    timer.start();
    {
        ExportMessagesPdf pdf(path);
        pdf.begin();
        for (_MsgMessage *msg : fx.list())
            pdf.write(msg);
        pdf.end();
    }
    const PdfFacts facts = readPdf(path);
    QVERIFY(facts.valid);
    QVERIFY(facts.pages >= 1);
    // Each row must finish within 240 seconds, so runaway time on hostile content fails.
    QVERIFY2(timer.elapsed() < 240000, qPrintable(QString::number(timer.elapsed())));
    // These three kinds carry enough text or messages that they must fill more than three pages
    // rather than being cut to one.
    if (kind == "longword" || kind == "longsystem" || kind == "many")
        QVERIFY(facts.pages > 3);
}

void TestPainter::textAttachmentsOfAMessageAreBounded_data()
{
    QTest::addColumn<QList<int>>("kibs"); // the text files' sizes, in KiB
    QTest::addColumn<bool>("oneFile"); // each attachment lists the first file
    QTest::addColumn<int>("tags"); // attachments at least shown as tags
    // One file listed eight times: after the limit, 4 of the 8 attachments are shown at least as
    // tags.
    QTest::newRow("one file listed eight times") << QList<int> {256} << true << 4;
    QTest::newRow("eight files of 256 KiB") << QList<int>(8, 256) << false << 4;
    QTest::newRow("a file over the limit, then another")
            << QList<int> {1536, 512} << false << 1;
}

void TestPainter::textAttachmentsOfAMessageAreBounded()
{
    // A message may list one big text file any number of times (or many
    // big ones): what its text attachments show is bounded for the whole
    // message, not for each of them, so that one message cannot make a
    // printout or a PDF of any number of pages. The further attachments
    // are shown as tags. The work is counted as the height painted, on a
    // page too tall to end.
    QFETCH(QList<int>, kibs);
    QFETCH(bool, oneFile);
    QFETCH(int, tags);
    // The folder is named by a hash of the row's tag, so each row writes into its own folder.
    const QString dir = m_dir.filePath("manytexts-" + QString::number(qHash(QTest::currentDataTag())));
    QVERIFY(QDir().mkpath(dir));
    // Repeats "some words " (11 bytes) one time more than needed and cuts to the exact size, so
    // the text wraps on spaces like real prose.
    const auto words = [](qint64 bytes) {
        QByteArray text = QByteArray("some words ").repeated(bytes / 11 + 1);
        text.truncate(bytes);
        return text;
    };
    const auto advance = [](_MsgMessage *m) {
        // Content 1 << 29 rows tall never breaks the page, so y counts all the height painted; the
        // image is only 100 rows high since only y is measured.
        ImagePages pages(QSize(800, 100), QRect(20, 20, 700, 1 << 29));
        pages.p.paintMessage(m);
        return pages.p.y - pages.p.content.top();
    };

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    // The most one message shows: one file of the whole limit.
    _MsgMessage *whole = fx.message(chat, ann, "", kDay);
    // A file of exactly kMaxTextAttachment bytes is the largest amount of text one message may
    // show.
    fx.attach(whole, "text/plain",
              writeFile(dir + "/whole.txt", words(messagepaint::kMaxTextAttachment)));
    const int most = advance(whole);

    _MsgMessage *m = fx.message(chat, ann, "", kDay);
    // With oneFile the same file is listed eight times; otherwise there is one attachment per
    // listed size.
    const int count = oneFile ? 8 : int(kibs.size());
    for (int i = 0; i < count; ++i) {
        const QString file = dir + QString("/t%1.txt").arg(oneFile ? 0 : i);
        // Only the listed sizes are written: in the oneFile row just t0.txt exists, and all eight
        // attachments point at it.
        if (i < kibs.size())
            QVERIFY(!writeFile(file, words(qint64(kibs.at(i)) << 10)).isEmpty());
        fx.attach(m, "text/plain", file);
    }
    const int painted = advance(m);
    // Each part of the text wraps on its own (a line or so more than the
    // whole in one), and each further attachment is at least a tag bubble.
    const int slack = count * 40;
    const int tagBubbles = tags * (messagepaint::kMinBubbleHeight + messagepaint::kBubbleGap);
    // The upper bound: the whole limit's text, the tag bubbles and the slack; with 4 tags that is
    // 4 × (kMinBubbleHeight + kBubbleGap) more than the limit.
    QVERIFY2(painted <= most + tagBubbles + slack,
             qPrintable(QString("%1 painted, at most %2 expected")
                                .arg(painted)
                                .arg(most + tagBubbles + slack)));
    // The lower bound shows the message still shows about the limit's worth of text rather than
    // stopping early.
    QVERIFY2(painted >= most - slack,
             qPrintable(QString("%1 painted, the limit's text is %2").arg(painted).arg(most)));
}

void TestPainter::printPath()
{
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (int i = 0; i < 40; ++i)
        fx.message(chat, ann, QString("printed %1").arg(i), kDay + i * 100, i % 2);
    MMSPrinter printer;
    printer.messages = fx.list();
    const QString path = m_dir.filePath("printed.pdf");
    // A ScreenResolution printer writing a PDF file with A4 pages and 20-point margins stands in
    // for a real printer.
    QPrinter device(QPrinter::ScreenResolution);
    device.setOutputFormat(QPrinter::PdfFormat);
    device.setOutputFileName(path);
    device.setPageSize(QPageSize(QPageSize::A4));
    device.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
    // Asked twice (a preview refresh): each run starts again from page 1.
    printer.onPaintRequested(&device);
    const PdfFacts first = readPdf(path);
    printer.onPaintRequested(&device);
    const PdfFacts second = readPdf(path);
    QVERIFY(first.valid);
    QVERIFY(first.pages >= 2);
    // The second run gives the same page count as the first, so no page number or state is carried
    // over from the earlier run.
    QCOMPARE(second.pages, first.pages);

    // The same painting on a printer-sized picture: content inside the page.
    MessagePainter reference;
    // A MessagePainter started on the printer itself gives the content rectangle that printing
    // uses.
    QVERIFY(reference.begin(&device));
    QCOMPARE(reference.content.topLeft(), QPoint(20, 20));
    QVERIFY(reference.content.right() < device.width());
    // Below the content 20 more rows must fit on the page: the page number takes the 18 rows
    // starting 2 below the content.
    QVERIFY(reference.content.bottom() + 20 < device.height());
    reference.end();
}

void TestPainter::printPreviewSortsOldestFirst()
{
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (int i = 0; i < 5; ++i)
        fx.message(chat, ann, QString("m%1").arg(i), kDay + i * 1000);
    MsgMessageList newestFirst = fx.list();
    // The list is reversed so the preview gets the newest message first.
    std::reverse(newestFirst.begin(), newestFirst.end());

    ModalAnswerer answerer;
    QString title;
    bool painted = false;
    // When the preview dialog opens, the answerer runs this check on it instead of waiting for a
    // user.
    answerer.act("QPrintPreviewDialog", [&](QWidget *w) {
        title = w->windowTitle();
        painted = true;
        // Without an installed printer the preview works on PDF output.
        QPrinter *device = static_cast<QPrintPreviewDialog *>(w)->printer();
        if (QPrinterInfo::availablePrinters().isEmpty())
            QCOMPARE(device->outputFormat(), QPrinter::PdfFormat);
        QCOMPARE(device->pageLayout().pageSize().id(), QPageSize::A4);
        QCOMPARE(device->pageLayout().margins(QPageLayout::Point), QMarginsF(20, 20, 20, 20));
        // Rejecting closes the dialog, so printPreview can return.
        static_cast<QDialog *>(w)->reject();
    });
    MMSPrinter printer;
    printer.printPreview(newestFirst);
    QVERIFY(painted);
    QCOMPARE(title, QString("Print Messages"));
    // The printer keeps the messages sorted oldest first, the same order as the fixture's list.
    QCOMPARE(printer.messages, fx.list());
    // No dialog was left open without an answer.
    QVERIFY(answerer.stuck().isEmpty());
}

void TestPainter::pdfThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("print");
    QTest::addColumn<QString>("how");
    // Each way of failing is run both by printing into a PDF file and by exporting one.
    for (const bool print : {true, false}) {
        const char *const way = print ? "printing" : "export";
        QTest::addRow("%s, folder not there", way) << print << "missing";
        QTest::addRow("%s, full disk, new file", way) << print << "full";
        QTest::addRow("%s, full disk, older file kept", way) << print << "older";
        QTest::addRow("%s, room", way) << print << "room";
    }
}

// A PDF that cannot be written, printed into a file or exported, is told in
// words naming the file, and leaves no broken file: an older one stays as it
// was, and nothing else is left in the folder.
void TestPainter::pdfThatCannotBeWritten()
{
    QFETCH(bool, print);
    QFETCH(QString, how);
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (int i = 0; i < 40; ++i)
        fx.message(chat, ann, QString("printed %1").arg(i), kDay + i * 100, i % 2);
    const QString dir = m_dir.filePath(QString("unwritable-%1-%2").arg(print).arg(how));
    QVERIFY(QDir().mkpath(dir));
    // The "missing" case writes into a folder that is never created.
    const QString path = (how == "missing" ? dir + "/not there" : dir) + "/out.pdf";
    if (how == "older") {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older printout");
    }

    ModalAnswerer answerer;
    // Any message box opened during the run is answered with its OK button, so the test does not
    // stop on it.
    answerer.setDefaultBoxAnswer("btnOk");
    QString error;
    {
        // A disk that takes no more: no file may grow beyond 2000 bytes.
        FileSizeLimit limit(how == "full" || how == "older" ? 2000 : -1);
        // The limit is applied only for "full" and "older" (2000 bytes); the other cases pass -1,
        // and active() must hold either way.
        QVERIFY(limit.active());
        if (print) {
            MMSPrinter printer;
            printer.messages = fx.list();
            QPrinter device(QPrinter::ScreenResolution);
            device.setOutputFormat(QPrinter::PdfFormat);
            device.setOutputFileName(path);
            printer.onPaintRequested(&device);
            // Printing has no exception to carry the failure, so it is read back from lastError().
            error = printer.lastError();
            // The printer's output name is unchanged after the failure.
            QCOMPARE(device.outputFileName(), path);
        } else {
            try {
                ExportMessagesPdf pdf(path);
                pdf.begin();
                for (_MsgMessage *m : fx.list())
                    pdf.write(m);
                pdf.end();
            } catch (const std::exception &e) {
                // Export failures come out as exceptions, which give the error text.
                error = QString::fromUtf8(e.what());
            }
        }
    }
    QStringList boxes;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        boxes << s.text;
    // With room everything succeeds: no error, no box, a valid file and nothing else in the
    // folder.
    if (how == "room") {
        QCOMPARE(error, QString());
        QCOMPARE(boxes, QStringList());
        QVERIFY(readPdf(path).valid);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList {"out.pdf"});
        return;
    }
    // The error names the file in native separators and begins with "Writing <path> failed: ",
    // whichever way the PDF was made.
    QVERIFY2(error.startsWith(QString("Writing %1 failed: ").arg(QDir::toNativeSeparators(path))),
             qPrintable(error));
    // Printing has no job to report it: the box is its own.
    QCOMPARE(boxes.size(), print ? 1 : 0);
    // The box text names the file too, at least by its file name.
    if (print)
        QVERIFY2(boxes.at(0).contains("out.pdf failed: "), qPrintable(boxes.at(0)));
    // An older file keeps its bytes; without one, no file is left at the path.
    if (how == "older") {
        QFile old(path);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("older printout"));
    } else {
        QVERIFY(!QFileInfo::exists(path));
    }
    // Only the older file remains in the folder, or none at all, so no partial file is left
    // behind.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
             how == "older" ? QStringList {"out.pdf"} : QStringList());
}

// QTEST_MAIN creates the application object the painting and dialogs need, then runs every private
// slot of TestPainter.
QTEST_MAIN(TestPainter)
#include "tst_painter.moc"
