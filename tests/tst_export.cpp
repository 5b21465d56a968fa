#include "jobs/attachmentextractthread.h"
#include "jobs/exportmessageshtml.h"
#include "jobs/exportmessagesthread.h"
#include "jobs/outputfilename.h"
#include "store/attachmentfile.h"
#include "store/datafolder.h"
#include "store/emoji.h"
#include "store/jobstop.h"
#include "store/msgdataset.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/jobrun.h"
#include "tests/support/messagefixture.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/testenv.h"

#if __has_include("jobs/exportmessagespdf.h")
#include "jobs/exportmessagespdf.h"
#define PEL_HAVE_PDF_EXPORT 1
#endif

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Every file below folder, as paths relative to it, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The well-formedness error of an XML document, empty when there is none.
QString xmlError(const QByteArray &doc)
{
    QXmlStreamReader xml(doc);
    while (!xml.atEnd())
        xml.readNext();
    return xml.hasError() ? xml.errorString() : QString();
}

// The pictures of an XHTML page without a non-empty "alt", as "src" values,
// and the alt texts of the others.
QStringList picturesWithoutAlt(const QByteArray &doc, QStringList *alts = nullptr)
{
    QStringList without;
    QXmlStreamReader xml(doc);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement
            && xml.name() == QLatin1String("img")) {
            const QString alt = xml.attributes().value(QLatin1String("alt")).toString();
            if (alt.isEmpty())
                without << xml.attributes().value(QLatin1String("src")).toString();
            else if (alts)
                *alts << alt;
        }
    }
    return without;
}

using Outcome = JobOutcome;

// Runs job under form as an action would, pressing OK on every box.
Outcome runUnder(ProgressForm &form, QThread &job)
{
    return runJobPressingOk(form, &job);
}

std::function<void(int)> cancelAfter(ProgressForm &form, int n)
{
    return cancelAfterItems(form, n);
}

// The resources the HTML export copies: a small "bubble" and "emoji" folder.
QString makeResources(const QString &root)
{
    writeFile(root + "/bubble/style.css", "body { }\n");
    writeFile(root + "/bubble/bb1_01.png", "png");
    writeFile(root + "/emoji/1F604.png", "emoji");
    writeFile(root + "/emoji/2764.png", "emoji");
    writeFile(root + "/emoji/1F1E9-1F1EA.png", "flag");
    writeFile(root + "/emoji/263A-FE0F.png", "smile");
    return root;
}

} // namespace

class TestExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void safeNames_data();
    void safeNames();
    void htmlPageLayout();
    void htmlAttachments();
    void htmlDropsCharactersXmlForbids();
    void htmlMessageIsOneLine();
    void htmlRefusesUnwritablePage();
    void jobTextAndCsv_data();
    void jobTextAndCsv();
    void jobProgressEndsAtWhole_data();
    void jobProgressEndsAtWhole();
    void jobHtmlOneFilePerConversation();
    void jobHtmlPagesAreValidXhtml();
    void jobHtmlHostileNames();
    void jobHtmlIdentifiersAlikeButNotTheSame();
    void jobHtmlKeepsUserFiles();
    void jobNamesEqualWithoutCase_data();
    void jobNamesEqualWithoutCase();
    void jobHtmlFoldersAlikeWithoutCase_data();
    void jobHtmlFoldersAlikeWithoutCase();
    void jobNeverReplacesAFileThatAppears_data();
    void jobNeverReplacesAFileThatAppears();
    void jobCancelAndFailureCleanUp_data();
    void jobCancelAndFailureCleanUp();
    void jobCancelAroundLastFile_data();
    void jobCancelAroundLastFile();
    void cancelInsideOneLongStep_data();
    void cancelInsideOneLongStep();
    void copySeesItsJobStopBetweenChunks_data();
    void copySeesItsJobStopBetweenChunks();
    void jobOnAFullDisk_data();
    void jobOnAFullDisk();
    void jobTextFailureKeepsOldFile();
    void jobEmptyAndBadFormat();
    void jobOutputFolderCannotBeMade_data();
    void jobOutputFolderCannotBeMade();
    void jobMessyNames_data();
    void jobMessyNames();
    void jobPlaceholderIsNeverAnAttachment();
    void jobDatabaseCountsWhatItStored();
    void jobNamesAttachmentsLeftOut_data();
    void jobNamesAttachmentsLeftOut();
    void jobPdf();
    void jobPdfFilesSideBySide_data();
    void jobPdfFilesSideBySide();

private:
    std::unique_ptr<TestEnv> m_env;
    QTemporaryDir m_resources;
    QTranslator m_translator;
};

void TestExport::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
    QVERIFY(m_resources.isValid());
    makeResources(m_resources.path());
    // The emoji sequences in use are those of these resources.
    EmojiSequences::setInstalledFolder(m_resources.path() + "/emoji");
}

void TestExport::safeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "Ann (+15550101).html"
                           << "Ann (+15550101).html";
    QTest::newRow("slashes") << "../../etc/passwd"
                             << "etcpasswd";
    QTest::newRow("dot dot") << ".."
                             << "fallback";
    QTest::newRow("hidden") << ".profile"
                            << "profile";
    QTest::newRow("trailing dots") << "name. . "
                                   << "name";
    QTest::newRow("control") << QString("a\r\nb\tc") << "abc";
    QTest::newRow("device") << "CON.html"
                            << "_CON.html";
    QTest::newRow("device lower") << "lpt1"
                                  << "_lpt1";
    QTest::newRow("windows chars") << "a:b*c?d\"e<f>g|h\\i"
                                   << "abcdefghi";
    QTest::newRow("empty") << ""
                           << "fallback";
    // Marks that turn text around or hide: a name of them alone shows as
    // nothing, or as another name.
    QTest::newRow("bidi marks only")
            << QString::fromUtf8("\u200E\u200F\u202E\u2066\u061C") << "fallback";
    QTest::newRow("bidi override inside") << QString::fromUtf8("Ann\u202Efdp.exe") << "Annfdp.exe";
    QTest::newRow("invisible only") << QString::fromUtf8("\u200B\uFEFF\u2060\u00AD") << "fallback";
    QTest::newRow("joiner of an emoji kept") << QString::fromUtf8("\U0001F469\u200D\U0001F4BB")
                                             << QString::fromUtf8("\U0001F469\u200D\U0001F4BB");
    QTest::newRow("C1 controls") << QString::fromUtf8("a\u0085b\u009Fc") << "abc";
    QTest::newRow("dots and slashes only") << "./.../..\\ //."
                                           << "fallback";
    QTest::newRow("device with suffixes") << "nul.tar.gz"
                                          << "_nul.tar.gz";
    QTest::newRow("device, blank before the suffix") << "Com1 .txt"
                                                     << "_Com1 .txt";
    QTest::newRow("device, superscript digit")
            << QString::fromUtf8("COM\u00B9.pdf") << QString::fromUtf8("_COM\u00B9.pdf");
    QTest::newRow("console device") << "CONIN$"
                                    << "_CONIN$";
    QTest::newRow("device after removed marks") << QString::fromUtf8("\u200EAUX") << "_AUX";
    // A name cut to its length must not end in a blank or a dot either.
    QTest::newRow("cut before a blank") << QString(199, u'a') + " " + QString(10, u'b')
                                        << QString(199, u'a');
    QTest::newRow("cut before a dot") << QString(199, u'a') + "." + QString(60, u'b')
                                      << QString(199, u'a');
    QTest::newRow("cut before dots and blanks") << QString(197, u'a') + " . " + QString(60, u'b')
                                                << QString(197, u'a');
}

void TestExport::safeNames()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(safeOutputFileName(name, "fallback"), expected);

    // Over-long names keep their suffix and stay within the file systems'
    // limits, surrogate pairs kept whole.
    const QString longName = QString::fromUtf8("\xF0\x9F\x98\x84").repeated(300) + ".html";
    const QString cut = safeOutputFileName(longName, "x");
    QVERIFY(cut.toUtf8().size() <= 200);
    QVERIFY(cut.endsWith(".html"));
    QVERIFY(!cut.at(cut.size() - 6).isHighSurrogate());
}

void TestExport::htmlPageLayout()
{
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    chat->chat_identifier = "+15550101";
    _MsgMessage *m
            = fx.message(chat, nullptr,
                         QString::fromUtf8("<b>Tom & \"Jerry\"</b> \xF0\x9F\x98\x84"), 1000, true);

    ExportMessagesHtml page(QDir(dir.path()), "Ann.html");
    page.begin();
    page.write(m);
    page.end();

    QVERIFY(QFileInfo(dir.path() + "/files").isDir());
    const QByteArray doc = readAll(dir.path() + "/Ann.html");
    QVERIFY(doc.endsWith("</body></html>"));
    const QList<QByteArray> lines = doc.split('\n');
    QCOMPARE(lines.size(), 7); // six lines, then the foot without a line end
    QCOMPARE(lines.at(6), QByteArray("</body></html>"));
    QVERIFY(lines.at(0).startsWith(
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\""));
    QCOMPARE(lines.at(1), QByteArray("<html xmlns=\"http://www.w3.org/1999/xhtml\">"));
    QCOMPARE(lines.at(3), QByteArray("<title>Pelicorde</title>"));
    QVERIFY(lines.at(4).contains("href=\"files/style.css\""));
    QVERIFY(!doc.startsWith("\xEF\xBB\xBF"));
    QCOMPARE(xmlError(doc), QString());

    const QByteArray body = lines.at(5);
    QVERIFY(body.contains("&lt;b&gt;Tom &amp; \"Jerry\"&lt;/b&gt;"));
    QVERIFY(!body.contains("<b>"));
    QVERIFY(body.contains("<img src=\"emoji/1F604.png\""));
    QCOMPARE(picturesWithoutAlt(doc), QStringList());
    QVERIFY(body.contains("class=\"dt\"")); // the first message of a file has a date header
    QVERIFY(body.contains("class=\"bb2\""));

    // A second export of the same page into the same folder keeps the first.
    ExportMessagesHtml again(QDir(dir.path()), "Ann.html");
    again.begin();
    again.end();
    QCOMPARE(readAll(dir.path() + "/Ann.html"), doc);
    QCOMPARE(again.pagePath(), dir.path() + "/Ann(1).html");
}

void TestExport::htmlAttachments()
{
    QTemporaryDir store, out;
    // Two attachments of the same name in different folders, one whose name
    // needs encoding in a link, one missing, one link that leads outside the
    // store, and an image that is no image.
    writeFile(store.path() + "/a/photo.bin", "first");
    writeFile(store.path() + "/b/photo.bin", "second");
    writeFile(store.path() + "/c/100% #1.mov", "movie");
    writeFile(store.path() + "/d/notes.txt", "text <inline>");
    writeFile(store.path() + "/e/broken.jpg", "not an image");
    QTemporaryDir elsewhere;
    writeFile(elsewhere.path() + "/secret.pdf", "secret");
    QVERIFY(QFile::link(elsewhere.path() + "/secret.pdf", store.path() + "/link.pdf"));

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    _MsgMessage *m = fx.message(chat, ann, QString(), 1000);
    fx.attach(m, "application/octet-stream", store.path() + "/a/photo.bin", 1);
    fx.attach(m, "application/octet-stream", store.path() + "/b/photo.bin", 2);
    fx.attach(m, "video/quicktime", store.path() + "/c/100% #1.mov", 3);
    fx.attach(m, "audio/amr", store.path() + "/gone.amr", 4);
    fx.attach(m, "text/plain", store.path() + "/d/notes.txt", 5);
    fx.attach(m, "application/pdf", store.path() + "/link.pdf", 6);
    fx.attach(m, "image/jpeg", store.path() + "/e/broken.jpg", 7);
    fx.attach(m, "image/png", store.path() + "/missing.png", 8);

    ExportMessagesHtml page(QDir(out.path()), "Ann.html");
    page.begin();
    page.write(m);
    page.end();

    const QString files = out.path() + "/files";
    QCOMPARE(readAll(files + "/photo.bin"), QByteArray("first"));
    QCOMPARE(readAll(files + "/photo(1).bin"), QByteArray("second"));
    QCOMPARE(readAll(files + "/100% #1.mov"), QByteArray("movie"));
    QCOMPARE(readAll(files + "/notes.txt"), QByteArray("text <inline>"));
    QCOMPARE(readAll(files + "/broken.jpg"), QByteArray("not an image"));
    QVERIFY(!QFileInfo::exists(files + "/link.pdf"));
    QVERIFY(!QFileInfo::exists(files + "/gone.amr"));

    const QByteArray doc = readAll(out.path() + "/Ann.html");
    QCOMPARE(xmlError(doc), QString());
    // Every picture says what it stands for: the attachment's name.
    QStringList alts;
    QCOMPARE(picturesWithoutAlt(doc, &alts), QStringList());
    QCOMPARE(alts, QStringList({"broken.jpg", "missing.png"}));
    // The link that leads out of the store is refused and counted; the
    // missing files are not.
    QCOMPARE(page.filesNotCopied(), 1);
    QVERIFY(doc.contains("<a href=\"files/photo.bin\">[ATTACHMENT]</a>"));
    QVERIFY(doc.contains("<a href=\"files/photo%281%29.bin\">[ATTACHMENT]</a>"));
    QVERIFY(doc.contains("<a href=\"files/100%25%20%231.mov\">[VIDEO]</a>"));
    QVERIFY(doc.contains("<a href=\"#\">[AUDIO]</a>"));
    QVERIFY(doc.contains("<a href=\"#\">[ATTACHMENT]</a>")); // the link out of the store
    QVERIFY(doc.contains("text &lt;inline&gt;"));
    // An image without a thumbnail, or without its file, shows the
    // placeholder picture (put in "files" by the page itself here).
    QVERIFY(doc.contains("<a href=\"files/broken.jpg\"><img src=\"files/empty_photo.jpg\""));
    QVERIFY(doc.contains("<a href=\"#\"><img src=\"files/empty_photo.jpg\""));
    QVERIFY(!QImage(files + "/empty_photo.jpg").isNull());
    // No picture of the page points at a file that is not there.
    const QRegularExpression source("src=\"([^\"]*)\"");
    for (auto it = source.globalMatch(QString::fromUtf8(doc)); it.hasNext();) {
        const QString src = QUrl::fromPercentEncoding(it.next().captured(1).toUtf8());
        QVERIFY2(QFileInfo::exists(out.path() + "/" + src), qPrintable(src));
    }

    // Everything written stays inside the output folder.
    for (const QString &f : page.writtenFiles())
        QVERIFY2(f.startsWith(out.path() + "/"), qPrintable(f));
}

void TestExport::htmlDropsCharactersXmlForbids()
{
    // NUL and the other control characters, lone surrogates and U+FFFE/FFFF
    // cannot stand in XML: a page holding them would not parse.
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", QString::fromUtf16(u"An\0n", 4));
    _MsgHandle *bob = fx.handle("+15550102", "Bob");
    _MsgChat *group = fx.chat({ann, bob});
    const char16_t text[] = u"a\0b\x01"
                            "c\x1F"
                            "d\xFFFE"
                            "e\xD800"
                            "f\xDC00\tg\r\nh\xD83D\xDE04";
    _MsgMessage *m = fx.message(group, ann, QString::fromUtf16(text, std::size(text) - 1), 1000);
    m->subject = QString::fromUtf16(u"S\0!", 3);
    _MsgMessage *sys = fx.message(group, ann, QString(), 1010);
    sys->item_type = 2;
    sys->group_title = QString::fromUtf16(u"T\x02itle", 6);

    ExportMessagesHtml page(QDir(dir.path()), "Group.html");
    page.begin();
    page.write(m);
    page.write(sys);
    page.end();

    const QByteArray doc = readAll(dir.path() + "/Group.html");
    QCOMPARE(xmlError(doc), QString());
    QVERIFY(doc.contains(
            QString("abcdef\tg<br/>h<img src=\"emoji/1F604.png\" alt=\"\U0001F604\" />").toUtf8()));
    QVERIFY(doc.contains("&lt;Subject:S!&gt;"));
    QVERIFY(doc.contains(">Ann</div>"));
    QVERIFY(doc.contains("Title"));
}

void TestExport::htmlMessageIsOneLine()
{
    // Every message is one line of the page, whatever line breaks the
    // names from the phone hold; the picture's text keeps them as they are.
    QTemporaryDir dir;
    QTemporaryDir att;
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann\nSmith");
    _MsgChat *group = fx.chat({ann, fx.handle("+15550102", "Bob")});
    _MsgMessage *m = fx.message(group, ann, "one\r\ntwo\nthree", 1000);
    const QString pic = att.path() + "/IMG_0001.JPG";
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(image.save(pic, "JPG"));
    _MsgAttachment *a = fx.attach(m, "image/jpeg", pic);
    a->transfer_name = "Day\r\none\tat the sea.jpg";

    ExportMessagesHtml page(QDir(dir.path()), "Group.html");
    page.begin();
    page.write(m);
    page.end();

    const QByteArray doc = readAll(dir.path() + "/Group.html");
    QCOMPARE(xmlError(doc), QString());
    QCOMPARE(doc.split('\n').size(), 7); // five head lines, the message, the foot
    QVERIFY(!doc.contains('\r'));
    QStringList alts;
    QCOMPARE(picturesWithoutAlt(doc, &alts), QStringList());
    QCOMPARE(alts, QStringList {"Day\r\none\tat the sea.jpg"});
}

void TestExport::htmlRefusesUnwritablePage()
{
    QTemporaryDir dir;
    // "files" that is a link would send copies anywhere.
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), dir.path() + "/files"));
    ExportMessagesHtml linked(QDir(dir.path()), "a.html");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, linked.begin());
    QCOMPARE(filesBelow(elsewhere.path()), QStringList());

    ExportMessagesHtml nowhere(QDir(dir.path() + "/missing/deeper"), "a.html");
    QFile::remove(dir.path() + "/files");
    QFile blocker(dir.path() + "/missing");
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where a folder should be
    blocker.close();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, nowhere.begin());

    // A page that cannot be opened (here: no file descriptor left) is
    // named in the error, with the system's reason.
    QFile::remove(dir.path() + "/missing");
    ExportMessagesHtml unopened(QDir(dir.path()), "page.html");
    QString error;
    {
        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowestFree = dup(0);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        try {
            unopened.begin();
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    QVERIFY2(error.contains(QDir::toNativeSeparators(dir.path() + "/page.html")),
             qPrintable(error));
    QVERIFY2(error.contains("Too many open files"), qPrintable(error));
}

void TestExport::jobTextAndCsv_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("text") << int(ExportTxt) << QByteArray("Date");
    QTest::newRow("csv") << int(ExportCsv) << QByteArray("date,send");
}

void TestExport::jobTextAndCsv()
{
    QFETCH(int, format);
    QFETCH(QByteArray, header);
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    // Listed newest first; the file is oldest first.
    fx.message(chat, ann, "second", 5000);
    fx.message(chat, ann, "first", 1000);
    const QString path = dir.path() + "/out.txt";

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), path, format, &form);
    const Outcome o = runUnder(form, job);
    QVERIFY(o.ok);
    QCOMPARE(o.boxes, QStringList {"Successfully exported 2 Messages."});
    const QByteArray text = readAll(path);
    QVERIFY(text.startsWith(header));
    QVERIFY(text.indexOf("first") > 0 && text.indexOf("first") < text.indexOf("second"));
    QCOMPARE(filesBelow(dir.path()), QStringList {"out.txt"});
}

void TestExport::jobProgressEndsAtWhole_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("every message a percent or more") << 7;
    QTest::newRow("many messages per percent") << 3001;
}

// Progress is not reported for every message, but the dialog still follows
// the run and shows the whole count at 100% when it ends.
void TestExport::jobProgressEndsAtWhole()
{
    QFETCH(int, count);
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    for (int i = 0; i < count; ++i)
        fx.message(chat, ann, QStringLiteral("m%1").arg(i), 1000 + i);

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    // The reports that reach the dialog (queued calls from the job's thread).
    struct Reports : QObject
    {
        int count = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::MetaCall)
                ++count;
            return false;
        }
    } reports;
    form.installEventFilter(&reports);
    auto *bar = form.findChild<QProgressBar *>("progressBar");
    QVERIFY(bar);
    int barChanges = 0;
    QObject context;
    connect(bar, &QProgressBar::valueChanged, &context, [&] { ++barChanges; });

    ExportMessagesThread job(fx.list(), dir.path() + "/out.txt", ExportTxt, &form);
    const Outcome o = runUnder(form, job);
    QVERIFY(o.ok);
    QCOMPARE(bar->value(), 100);
    QCOMPARE(form.findChild<QLabel *>("lbProgress")->text(),
             ids("SMS: %1/%2").arg(count).arg(count));
    QVERIFY(barChanges >= std::min(count, 100));
    // A report per percentage, one at most every 50 ms beside them, the
    // first status line, the notice that the last file is being finished
    // (Cancel refused) and the final report: never one per message.
    const qint64 bound = std::min<qint64>(count, 101) + o.ms / 50 + 1 + 4;
    QVERIFY2(reports.count <= bound,
             qPrintable(QStringLiteral("%1 reports, at most %2").arg(reports.count).arg(bound)));
}

void TestExport::jobHtmlOneFilePerConversation()
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/new/export-html";
    QTemporaryDir store;
    writeFile(store.path() + "/pic.bin", "data");

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgHandle *bob = fx.handle("+15550102");
    _MsgChat *withAnn = fx.chat({ann});
    withAnn->chat_identifier = "+15550101";
    withAnn->lastDate = 9000;
    _MsgChat *withBob = fx.chat({bob});
    withBob->chat_identifier = "x@example.com";
    withBob->lastDate = 2000;
    // Differs from withBob's identifier only in case: the same conversation.
    _MsgChat *bobAgain = fx.chat({bob});
    bobAgain->chat_identifier = "X@Example.com";
    bobAgain->lastDate = 2000;
    _MsgChat *group = fx.chat({ann, bob});
    group->chat_identifier = "chat123";
    group->lastDate = 5000;
    _MsgChat *nobody = fx.chat({});
    nobody->chat_identifier = "nobody";
    nobody->lastDate = 100;

    fx.message(withAnn, ann,
               QString::fromUtf8("hi \xF0\x9F\x98\x84 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 9000);
    fx.message(withBob, bob, "one", 1000);
    fx.message(group, ann, "g", 5000);
    fx.message(bobAgain, bob, "two", 2000);
    _MsgMessage *m = fx.message(withAnn, nullptr, "", 8000, true);
    fx.attach(m, "application/zip", store.path() + "/pic.bin");
    // A link where a file should be: not copied, and said so.
    QVERIFY(QFile::link(store.path() + "/pic.bin", store.path() + "/link.bin"));
    fx.attach(m, "application/zip", store.path() + "/link.bin");
    fx.message(nobody, nullptr, "alone", 100);
    fx.message(nullptr, nullptr, "orphan", 50);

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    const Outcome o = runUnder(form, job);
    QVERIFY(o.ok);
    QCOMPARE(o.boxes,
             QStringList {"Successfully exported 7 Messages.<br/>1 attachment file(s) could "
                          "not be copied; their messages were kept without the file."});

    // Of the emoji pictures only those the pages show are copied, the flag
    // as one picture.
    QCOMPARE(filesBelow(out),
             (QStringList {"+15550102.html", "Ann (+15550101).html", "Unknown.html", "chat123.html",
                           "emoji/1F1E9-1F1EA.png", "emoji/1F604.png", "files/bb1_01.png",
                           "files/pic.bin", "files/style.css", "unknown-chat.html"}));
    const QByteArray bobPage = readAll(out + "/+15550102.html");
    QVERIFY(bobPage.contains("one"));
    QVERIFY(bobPage.contains("two"));
    QVERIFY(bobPage.indexOf("one") < bobPage.indexOf("two"));
    const QByteArray annPage = readAll(out + "/Ann (+15550101).html");
    QCOMPARE(xmlError(annPage), QString());
    QVERIFY(annPage.contains("href=\"files/pic.bin\""));
    QVERIFY(annPage.indexOf("files/pic.bin") < annPage.indexOf("emoji/1F604.png"));
    QStringList alts;
    QCOMPARE(picturesWithoutAlt(annPage, &alts), QStringList());
    QCOMPARE(alts,
             QStringList({QString::fromUtf8("\xF0\x9F\x98\x84"),
                          QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA")}));
    QCOMPARE(readAll(out + "/files/style.css"), QByteArray("body { }\n"));
}

// Every page of an HTML export is valid against the document type it
// declares (XHTML 1.0 Transitional), as a validator that reads the DTD
// finds it: pictures of emoji, of a flag and of attachments, markup
// characters, a message without text. Needs xmllint and the W3C DTDs
// (tools/install-deps.sh installs both).
void TestExport::jobHtmlPagesAreValidXhtml()
{
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    const QString catalog = QStringLiteral("/etc/xml/catalog");
    if (xmllint.isEmpty() || !readAll(catalog).contains("xhtml1-transitional.dtd"))
        QSKIP("xmllint or the XHTML DTDs are not installed (tools/install-deps.sh)");
    QTemporaryDir dir;
    const QString out = dir.path() + "/export-html";
    QTemporaryDir store;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(store.path() + "/photo.png"));
    writeFile(store.path() + "/notes.bin", "data");

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann & <Co>");
    _MsgHandle *bob = fx.handle("+15550102");
    _MsgChat *withAnn = fx.chat({ann});
    withAnn->chat_identifier = "+15550101";
    _MsgChat *group = fx.chat({ann, bob});
    group->chat_identifier = "chat123";
    fx.message(withAnn, ann,
               QString::fromUtf8("hi \xF0\x9F\x98\x84 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA "
                                 "\xE2\x98\xBA\xEF\xB8\x8F <b>&amp;</b>\nnext line"),
               9000);
    _MsgMessage *withFiles = fx.message(withAnn, nullptr, "", 8000, true);
    fx.attach(withFiles, "image/png", store.path() + "/photo.png");
    fx.attach(withFiles, "application/zip", store.path() + "/notes.bin");
    fx.attach(withFiles, "image/jpeg", store.path() + "/missing.jpg");
    fx.message(group, bob, "g", 5000);

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);

    const QStringList pages = QDir(out).entryList({QStringLiteral("*.html")}, QDir::Files);
    QCOMPARE(pages.size(), 2);
    for (const QString &page : pages) {
        QProcess lint;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XML_CATALOG_FILES"), catalog);
        lint.setProcessEnvironment(env);
        lint.setProcessChannelMode(QProcess::MergedChannels);
        lint.start(xmllint, {"--valid", "--nonet", "--noout", out + "/" + page});
        QVERIFY2(lint.waitForFinished(60000), "xmllint did not end within 60 s");
        QVERIFY2(lint.exitStatus() == QProcess::NormalExit && lint.exitCode() == 0,
                 qPrintable(page + ":\n" + QString::fromUtf8(lint.readAll())));
    }
}

void TestExport::jobHtmlHostileNames()
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/out";
    MessageFixture fx;
    _MsgHandle *h = fx.handle("../../../escape");
    const QStringList names {"../../escaped", "CON",  "..",  QString(400, u'x'),
                             "a/b\\c",        "same", "same"};
    int date = 1000;
    for (const QString &name : names) {
        _MsgChat *c = fx.chat({h});
        c->chat_identifier = QString("id%1").arg(date);
        c->display_name = name;
        c->lastDate = date;
        fx.message(c, h, "text", date);
        date += 100;
    }
    // A group named after its identifier.
    _MsgChat *g = fx.chat({h, fx.handle("+1")});
    g->chat_identifier = "../chat/../../up";
    g->lastDate = date;
    fx.message(g, h, "g", date);

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);

    // Nothing left the output folder, and each conversation has its page.
    QCOMPARE(filesBelow(dir.path()).filter(QRegularExpression("^(?!out/)")), QStringList());
    QStringList pages = QDir(out).entryList({"*.html"}, QDir::Files | QDir::Hidden);
    pages.sort();
    QCOMPARE(pages.size(), names.size() + 1);
    QVERIFY(pages.contains("_CON.html"));
    QVERIFY(pages.contains("escaped.html"));
    QVERIFY(pages.contains("same.html"));
    QVERIFY(pages.contains("same(1).html"));
    QVERIFY(pages.contains("Unknown.html"));
    QVERIFY(pages.contains("abc.html"));
    QVERIFY(pages.contains("chat....up.html"));
    for (const QString &p : pages) {
        QVERIFY2(p.toUtf8().size() <= 200, qPrintable(p));
        QVERIFY2(!p.startsWith('.'), qPrintable(p));
    }
}

void TestExport::jobHtmlIdentifiersAlikeButNotTheSame()
{
    // Two identifiers that lowercase to one text but are not the same
    // without regard to case ("\u0130x" and "i\u0307x"), and two that are
    // ("\u017Fam" and "sam"), with their messages interleaved: each
    // conversation gets one page, whole and in order.
    QTemporaryDir dir;
    const QString out = dir.path() + "/out";
    MessageFixture fx;
    const QStringList identifiers {QString(QChar(0x130)) + "x", QString("i") + QChar(0x307) + "x",
                                   QString(QChar(0x17F)) + "am", "sam"};
    const QStringList names {"Dotted", "Combining", "Long", "Short"};
    QList<_MsgChat *> chats;
    for (int i = 0; i < identifiers.size(); ++i) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(i))});
        c->chat_identifier = identifiers.at(i);
        c->display_name = names.at(i);
        c->lastDate = i < 2 ? 5000 : 6000;
        chats << c;
    }
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < chats.size(); ++i)
            fx.message(chats.at(i), nullptr, QString("%1-%2").arg(names.at(i)).arg(round),
                       1000 + 100 * (round * 4 + i));

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);

    QStringList pages = QDir(out).entryList({"*.html"}, QDir::Files);
    pages.sort();
    QCOMPARE(pages, (QStringList {"Combining.html", "Dotted.html", "Long.html"}));
    const QByteArray dotted = readAll(out + "/Dotted.html");
    QVERIFY(dotted.indexOf("Dotted-0") >= 0);
    QVERIFY(dotted.indexOf("Dotted-0") < dotted.indexOf("Dotted-1"));
    QVERIFY(!dotted.contains("Combining-"));
    const QByteArray combining = readAll(out + "/Combining.html");
    QVERIFY(combining.indexOf("Combining-0") >= 0);
    QVERIFY(combining.indexOf("Combining-0") < combining.indexOf("Combining-1"));
    // One conversation under two spellings: its messages in date order.
    const QByteArray both = readAll(out + "/Long.html");
    qsizetype at = -1;
    for (const char *text : {"Long-0", "Short-0", "Long-1", "Short-1"}) {
        QVERIFY2(both.indexOf(text) > at, text);
        at = both.indexOf(text);
    }
}

void TestExport::jobHtmlKeepsUserFiles()
{
    // Exporting into a folder the user already has: pages of an earlier
    // export stay as they were, the new ones take free names.
    QTemporaryDir dir;
    writeFile(dir.path() + "/Ann.html", "old page");
    writeFile(dir.path() + "/files/style.css", "my style");
    writeFile(dir.path() + "/notes.doc", "mine");
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+1", "")});
    c->display_name = "Ann";
    fx.message(c, nullptr, "new", 1000);

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), dir.path(), ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);
    QCOMPARE(readAll(dir.path() + "/Ann.html"), QByteArray("old page"));
    QCOMPARE(readAll(dir.path() + "/files/style.css"), QByteArray("my style"));
    QCOMPARE(readAll(dir.path() + "/notes.doc"), QByteArray("mine"));
    QVERIFY(readAll(dir.path() + "/Ann(1).html").contains("new"));
}

void TestExport::jobNamesEqualWithoutCase_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Whether the first name is a file of the user's in the folder already,
    // rather than a conversation of the export.
    QTest::addColumn<bool>("userFile");
    const QString upperE = QString::fromUtf8("\xC3\x89MILE");
    const QString lowerE = QString::fromUtf8("\xC3\xA9mile");
    const QString decomposed = QString::fromUtf8("E\xCC\x81mile");
    for (int format : {int(ExportHtml), int(ExportPdf)}) {
#if !__has_include("jobs/exportmessagespdf.h")
        if (format == ExportPdf)
            continue;
#endif
        const QByteArray f = format == ExportHtml ? "html: " : "pdf: ";
        QTest::newRow(f + "Bob, bob") << format << "Bob"
                                      << "bob" << false;
        QTest::newRow(f + "accented capitals") << format << upperE << lowerE << false;
        QTest::newRow(f + "composed, decomposed") << format << upperE << decomposed << false;
        QTest::newRow(f + "Greek final sigma")
                << format << QString::fromUtf8("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91")
                << QString::fromUtf8("\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1") << false;
        QTest::newRow(f + "user's file bob") << format << "bob"
                                             << "Bob" << true;
    }
}

// Two conversations whose names differ only in letter case get files whose
// names differ in more than case, so that a copy of the export on a disk
// that ignores case (Windows, a Mac, a memory stick) keeps both, and each
// page's links still lead to its own attachment copies.
void TestExport::jobNamesEqualWithoutCase()
{
    QFETCH(int, format);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, userFile);
    const QString suffix = format == ExportHtml ? ".html" : ".pdf";
    QTemporaryDir dir, store;
    const QString out = dir.path() + "/out";
    if (userFile)
        writeFile(out + "/" + first + suffix, "user's file");

    MessageFixture fx;
    QStringList names = userFile ? QStringList {second} : QStringList {first, second};
    int date = 1000;
    for (const QString &name : std::as_const(names)) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(date))});
        c->chat_identifier = QString("id%1").arg(date);
        c->display_name = name;
        c->lastDate = date;
        _MsgMessage *m = fx.message(c, nullptr, "text of " + name, date);
        // Attachments named as the conversation, case and all.
        const QString file = store.path() + QString("/%1/%2.bin").arg(date).arg(name);
        writeFile(file, ("content of " + name).toUtf8());
        fx.attach(m, "application/zip", file);
        date += 100;
    }
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, format, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);

    // No two entries of a folder are one name without regard to case.
    for (const QString &folder : {out, out + "/files"}) {
        QSet<QString> folded;
        for (const QString &e : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            const QString key = e.normalized(QString::NormalizationForm_C).toCaseFolded();
            QVERIFY2(!folded.contains(key), qPrintable(folder + ": " + e));
            folded.insert(key);
        }
    }
    if (userFile)
        QCOMPARE(readAll(out + "/" + first + suffix), QByteArray("user's file"));
    // Each conversation has a file of its own, under its name or a numbered one.
    QStringList ours = QDir(out).entryList({"*" + suffix}, QDir::Files);
    if (userFile)
        ours.removeOne(first + suffix);
    QCOMPARE(ours.size(), names.size());
    for (const QString &name : std::as_const(names)) {
        const QString numbered = QString(name).replace(QRegularExpression("[.].*$"), QString());
        const QStringList mine = ours.filter(
                QRegularExpression("^(" + QRegularExpression::escape(name + suffix) + "|"
                                   + QRegularExpression::escape(numbered) + "\\(\\d+\\)"
                                   + QRegularExpression::escape(suffix) + ")$"));
        QVERIFY2(mine.size() >= 1, qPrintable(name + ": " + ours.join(", ")));
        if (format != ExportHtml)
            continue;
        // The page holds its own messages and links to its own copy.
        QString page;
        for (const QString &p : mine)
            if (readAll(out + "/" + p).contains(("text of " + name).toUtf8()))
                page = p;
        QVERIFY2(!page.isEmpty(), qPrintable(name));
        const QByteArray doc = readAll(out + "/" + page);
        const QRegularExpressionMatch link
                = QRegularExpression("href=\"(files/[^\"]*[.]bin)\"").match(QString::fromUtf8(doc));
        QVERIFY(link.hasMatch());
        QCOMPARE(readAll(out + "/" + QUrl::fromPercentEncoding(link.captured(1).toUtf8())),
                 ("content of " + name).toUtf8());
    }
}

void TestExport::jobHtmlFoldersAlikeWithoutCase_data()
{
    // What the output folder holds before: "d:" a folder (with a file of
    // the user's in it), "f:" a file, "l:" a dangling link.
    QTest::addColumn<QStringList>("entries");
    // The entry the export refuses the folder for; empty when it exports.
    QTest::addColumn<QString>("refused");
    QTest::newRow("empty folder") << QStringList() << QString();
    QTest::newRow("files and emoji there") << QStringList {"d:files", "d:emoji"} << QString();
    QTest::newRow("names near the two")
            << QStringList {"d:Files2", "f:files.txt", "d:emojis", "f:Emoji.html"} << QString();
    QTest::newRow("Files folder") << QStringList {"d:Files"} << "Files";
    QTest::newRow("FILES file") << QStringList {"f:FILES"} << "FILES";
    QTest::newRow("Emoji folder") << QStringList {"d:Emoji"} << "Emoji";
    QTest::newRow("files beside Files") << QStringList {"d:files", "d:Files"} << "Files";
    QTest::newRow("eMoJi link") << QStringList {"l:eMoJi"} << "eMoJi";
}

// The pages link into "files" and "emoji" spelt so. An output folder that
// holds a name differing from those only in letter case would hold two
// folders (or a file and a folder) that are one on the disks an export is
// taken to: the export refuses it, names the entry and writes nothing;
// other folders export with every link leading to its file.
void TestExport::jobHtmlFoldersAlikeWithoutCase()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, refused);
    QTemporaryDir dir, store;
    const QString out = dir.path() + "/out";
    QVERIFY(QDir().mkpath(out));
    for (const QString &e : std::as_const(entries)) {
        const QString path = out + "/" + e.mid(2);
        if (e.startsWith("d:"))
            writeFile(path + "/mine.txt", "user's file");
        else if (e.startsWith("f:"))
            writeFile(path, "user's file");
        else
            QVERIFY(QFile::link(dir.path() + "/nowhere", path));
    }
    auto listing = [&] {
        QStringList all = filesBelow(out);
        all += QDir(out).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        return all;
    };
    const QStringList before = listing();
    const QStringList userFiles = filesBelow(out);

    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+15550101", "Ann")});
    c->chat_identifier = "+15550101";
    _MsgMessage *m = fx.message(c, nullptr, QString::fromUtf8("smile \xF0\x9F\x98\x84"), 1000);
    writeFile(store.path() + "/notes.bin", "attachment");
    fx.attach(m, "application/zip", store.path() + "/notes.bin");
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
    job.resourceFolder = m_resources.path();
    const Outcome o = runUnder(form, job);

    if (!refused.isEmpty()) {
        QVERIFY(!o.ok);
        QCOMPARE(o.boxes.size(), 1);
        QVERIFY2(o.boxes.at(0).contains("\"" + refused + "\"")
                         && o.boxes.at(0).contains("letter case"),
                 qPrintable(o.boxes.at(0)));
        QCOMPARE(listing(), before);
        // The page writer alone does not make "files" beside a "Files".
        if (!entries.contains("d:files") && refused.compare("files", Qt::CaseInsensitive) == 0) {
            ExportMessagesHtml page(QDir(out), "page.html");
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, page.begin());
            QCOMPARE(listing(), before);
        }
        return;
    }
    QVERIFY(o.ok);
    // The user's entries as they were.
    for (const QString &f : before)
        QVERIFY2(listing().contains(f), qPrintable(f));
    for (const QString &f : userFiles)
        QCOMPARE(readAll(out + "/" + f), QByteArray("user's file"));
    // Every link of the page leads to its file, spelt as it is on the disk.
    const QStringList pages = QDir(out).entryList({"*.html"}, QDir::Files).filter(
            QRegularExpression("^(?!Emoji[.]html$)"));
    QCOMPARE(pages.size(), 1);
    const QString doc = QString::fromUtf8(readAll(out + "/" + pages.first()));
    QStringList links;
    static const QRegularExpression ref("(?:href|src)=\"((?:files|emoji)/[^\"#]+)\"");
    for (auto it = ref.globalMatch(doc); it.hasNext();)
        links << QUrl::fromPercentEncoding(it.next().captured(1).toUtf8());
    QVERIFY2(links.contains("files/style.css"), qPrintable(links.join(", ")));
    QVERIFY2(links.contains("emoji/1F604.png"), qPrintable(links.join(", ")));
    QVERIFY2(links.filter(QRegularExpression("^files/notes.*[.]bin$")).size() == 1,
             qPrintable(links.join(", ")));
    const QStringList onDisk = filesBelow(out);
    for (const QString &l : std::as_const(links))
        QVERIFY2(onDisk.contains(l), qPrintable(l));
    QCOMPARE(readAll(out + "/" + links.filter(QRegularExpression("[.]bin$")).first()),
             QByteArray("attachment"));
}

void TestExport::jobNeverReplacesAFileThatAppears_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("victim"); // relative to the output folder
    QTest::addColumn<QString>("ours"); // the name our file takes instead
#if __has_include("jobs/exportmessagespdf.h")
    QTest::newRow("PDF file") << "pdf"
                              << "Ann (+1).pdf"
                              << "Ann (+1)(1).pdf";
#endif
    QTest::newRow("HTML page") << "html"
                               << "Ann (+1).html"
                               << "Ann (+1)(1).html";
    QTest::newRow("attachment copied for a page") << "html"
                                                  << "files/photo.bin"
                                                  << "files/photo(1).bin";
    QTest::newRow("extracted attachment") << "extract"
                                          << "photo.bin"
                                          << "photo(1).bin";
    // The local database keeps the file at the place its name gives, else
    // in a folder of the attachment's own.
    QTest::newRow("attachment of a local database") << "db"
                                                    << "Library/SMS/Attachments/ab/photo.bin"
                                                    << "Library/SMS/Attachments/_/%1/photo.bin";
}

// Another program (or a second export into the same folder) makes a file
// under the very name an export chose for one of its files, between the
// choice and the moment the file is put there: that file stays as it is,
// and ours takes the next free name.
void TestExport::jobNeverReplacesAFileThatAppears()
{
    QFETCH(QString, kind);
    QFETCH(QString, victim);
    QFETCH(QString, ours);
    QTemporaryDir dir, store;
    const QString out = dir.path() + "/out";
    writeFile(store.path() + "/photo.bin", "attachment");
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+1", "Ann")});
    c->chat_identifier = "+1";
    _MsgMessage *m = fx.message(c, nullptr, "our text", 1000);
    _MsgAttachment *a = fx.attach(m, "application/zip", store.path() + "/photo.bin");
    a->filename = "~/Library/SMS/Attachments/ab/photo.bin";
    a->guid = "G1";
    if (kind == "db")
        ours = ours.arg(md5Hex(a->guid));

    int intrusions = 0;
    // The database writer keeps the phone's files below a folder of its own.
    auto isVictim = [&](const QString &target) {
        return kind == "db" ? target.startsWith(out + "/") && target.endsWith("/" + victim)
                            : target == out + "/" + victim;
    };
    UniqueFileNames::setPlaceHook([&](const QString &target) {
        if (isVictim(target) && !QFileInfo::exists(target)) {
            writeFile(target, "intruder");
            ++intrusions;
        }
    });
    struct Unhook
    {
        ~Unhook() { UniqueFileNames::setPlaceHook(nullptr); }
    } unhook;

    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    std::unique_ptr<QThread> job;
    QStringList written;
    if (kind == "extract") {
        auto *extract = new AttachmentExtractThread(&form, fx.list(), out);
        job.reset(extract);
        QVERIFY(runUnder(form, *job).ok);
    } else {
        const int format = kind == "pdf" ? ExportPdf : kind == "db" ? ExportDb : ExportHtml;
        auto *exportJob = new ExportMessagesThread(fx.list(), out, format, &form);
        exportJob->resourceFolder = m_resources.path();
        job.reset(exportJob);
        QVERIFY(runUnder(form, *job).ok);
        written = exportJob->writtenFiles();
    }
    QCOMPARE(intrusions, 1);
    if (kind == "db") {
        const QStringList all = filesBelow(out);
        const QStringList v
                = all.filter(QRegularExpression("/" + QRegularExpression::escape(victim) + "$"));
        const QStringList o
                = all.filter(QRegularExpression("/" + QRegularExpression::escape(ours) + "$"));
        QCOMPARE(v.size(), 1);
        QCOMPARE(o.size(), 1);
        victim = v.first();
        ours = o.first();
    }
    QCOMPARE(readAll(out + "/" + victim), QByteArray("intruder"));
    const QByteArray mine = readAll(out + "/" + ours);
    if (kind == "pdf")
        QVERIFY(mine.startsWith("%PDF-"));
    else if (ours.endsWith(".html"))
        QVERIFY(mine.contains("our text"));
    else
        QCOMPARE(mine, QByteArray("attachment"));
    if (kind != "extract" && kind != "db") {
        QVERIFY(written.contains(out + "/" + ours));
        QVERIFY(!written.contains(out + "/" + victim));
    }
    // The page links to the copy it made, not to the file that appeared.
    if (victim.startsWith("files/")) {
        const QByteArray page = readAll(out + "/Ann (+1).html");
        QVERIFY(page.contains("href=\"files/photo%281%29.bin\""));
    }
    // Nothing half-made is left beside them.
    const QStringList hidden = filesBelow(out).filter(QRegularExpression("(^|/)[.]"));
    QCOMPARE(hidden, QStringList());
}

void TestExport::jobCancelAndFailureCleanUp_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("existingFolder");
    QTest::addColumn<bool>("cancel"); // else a failure
    QTest::newRow("html new folder cancel") << int(ExportHtml) << false << true;
    QTest::newRow("html user folder cancel") << int(ExportHtml) << true << true;
    QTest::newRow("html new folder failure") << int(ExportHtml) << false << false;
    QTest::newRow("html user folder failure") << int(ExportHtml) << true << false;
    QTest::newRow("pdf new folder cancel") << int(ExportPdf) << false << true;
    QTest::newRow("pdf user folder failure") << int(ExportPdf) << true << false;
    QTest::newRow("text cancel") << int(ExportTxt) << false << true;
    QTest::newRow("csv cancel") << int(ExportCsv) << true << true;
}

void TestExport::jobCancelAndFailureCleanUp()
{
    QFETCH(int, format);
    QFETCH(bool, existingFolder);
    QFETCH(bool, cancel);
    QTemporaryDir dir;
    const bool perChat = format == ExportHtml || format == ExportPdf;
    const QString folder = existingFolder ? dir.path() : dir.path() + "/made/here";
    if (existingFolder) {
        writeFile(dir.path() + "/mine.txt", "mine");
        writeFile(dir.path() + "/files/keep.png", "keep");
    }
    const QStringList before = filesBelow(dir.path());
    QTemporaryDir store;
    writeFile(store.path() + "/a.bin", "a");

    MessageFixture fx;
    QList<_MsgChat *> chats;
    for (int i = 0; i < 3; ++i) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(i))});
        c->chat_identifier = QString("+%1").arg(i);
        c->lastDate = 1000 * (i + 1);
        _MsgMessage *m = fx.message(c, nullptr, "text", 1000 * (i + 1));
        fx.attach(m, "application/zip", store.path() + "/a.bin");
    }
    const QString path = perChat ? folder : folder + "/out.txt";
    if (!perChat)
        QDir().mkpath(folder);
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), path, format, &form);
    job.resourceFolder = m_resources.path();
    if (cancel)
        job.itemHook = cancelAfter(form, 2);
    else
        job.itemHook = [](int done) {
            if (done == 2)
                throw std::runtime_error("disk full");
        };
    const Outcome o = runUnder(form, job);
    QVERIFY(!o.ok);
    QVERIFY(form.failed);
    QCOMPARE(o.stuck, QStringList());
    QCOMPARE(o.boxes.size(), cancel ? 0 : 1);
    if (!existingFolder && perChat)
        QVERIFY(!QFileInfo::exists(dir.path() + "/made"));
    QCOMPARE(filesBelow(dir.path()), before);
    QCOMPARE(job.writtenFiles(), QStringList());
}

namespace {

enum class LongStep { Extract, Html, Pdf, PdfLayout };

} // namespace

// One step of a job that takes long on its own (the copy of one large video,
// the pages of one very long message) sees Cancel inside it: the job stops
// within a chunk or a page, leaves no file (no partial copy under any name),
// and the dialog ends cancelled. A copy whose last chunk is written as the
// Cancel comes is whole; the job then ends cancelled as between two files.
void TestExport::cancelInsideOneLongStep_data()
{
    QTest::addColumn<int>("step");
    // The chunk, page or piece of text at which Cancel is pressed.
    QTest::addColumn<int>("cancelAt");
    // Chunks of 1 MiB: a video of 8 of them.
    QTest::newRow("extraction, during the copy") << int(LongStep::Extract) << 3;
    QTest::newRow("extraction, as the last chunk is written") << int(LongStep::Extract) << 8;
    QTest::newRow("html export, during the copy") << int(LongStep::Html) << 3;
    QTest::newRow("html export, as the last chunk is written") << int(LongStep::Html) << 8;
    QTest::newRow("pdf export, between pages of one message") << int(LongStep::Pdf) << 3;
    // Before its first page, the message's 3000 lines are laid out.
    QTest::newRow("pdf export, while one message is laid out") << int(LongStep::PdfLayout) << 100;
}

void TestExport::cancelInsideOneLongStep()
{
    QFETCH(int, step);
    QFETCH(int, cancelAt);
    const auto kind = LongStep(step);
    const bool pdf = kind == LongStep::Pdf || kind == LongStep::PdfLayout;
#ifndef PEL_HAVE_PDF_EXPORT
    if (pdf)
        QSKIP("no PDF exporter in this build");
#endif
    QTemporaryDir dir;
    QTemporaryDir store;
    QTemporaryDir noResources;
    constexpr qint64 kChunk = 1 << 20;
    const QString video = store.path() + "/IMG_0001.MOV";
    {
        QFile f(video);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray chunk(kChunk, 'v');
        for (int i = 0; i < 8; ++i)
            QCOMPARE(f.write(chunk), kChunk);
    }
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+1", "Ann")});
    c->chat_identifier = "+1";
    if (pdf) {
        // Some sixty pages of one message.
        QStringList lines;
        for (int i = 0; i < 3000; ++i)
            lines << QString("line %1").arg(i);
        fx.message(c, nullptr, lines.join('\n'), 1000);
    } else {
        _MsgMessage *m = fx.message(c, nullptr, "", 1000);
        fx.attach(m, "video/quicktime", video)->filename = "IMG_0001.MOV";
    }

    const QString out = dir.path() + "/out";
    std::unique_ptr<ProgressForm> form;
    std::unique_ptr<QThread> job;
    if (kind == LongStep::Extract) {
        form = std::make_unique<ProgressForm>(ids("IDS_EXTRACTING_MEDIA_FILES"));
        job = std::make_unique<AttachmentExtractThread>(form.get(), fx.list(), out);
    } else {
        form = std::make_unique<ProgressForm>(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        auto *e = new ExportMessagesThread(fx.list(), out, pdf ? ExportPdf : ExportHtml,
                                           form.get());
        e->resourceFolder = noResources.path(); // only the one long copy
        e->pdfThreads = 1;
        job.reset(e);
    }
    const char *point = kind == LongStep::Pdf ? "new-page"
            : kind == LongStep::PdfLayout     ? "laid-out-piece"
                                              : "copied-chunk";
    CancelAtPiece press(*form, point, cancelAt);
    const Outcome o = runUnder(*form, *job);
    QVERIFY(press.pressed());
    // Once Cancel is taken, at most the chunk or page under way is done.
    QVERIFY2(press.after() <= 1,
             qPrintable(QString("%1 more after the Cancel").arg(press.after())));
    QVERIFY(!o.ok);
    QVERIFY(form->failed);
    QVERIFY(form->cancelPressed());
    QVERIFY(form->hasEnded());
    QCOMPARE(o.boxes, QStringList());
    QCOMPARE(o.stuck, QStringList());
    // No file of the job under any name, the output folder it made neither.
    QCOMPARE(filesBelow(dir.path()), QStringList());
    QVERIFY(!QFileInfo::exists(out));
    QCOMPARE(filesBelow(store.path()), QStringList {"IMG_0001.MOV"});
}

// The copy every job makes of an attachment file looks at its job's stop
// between chunks: a stop seen before the last chunk leaves no file at the
// target nor beside it; one that comes as the last chunk is written leaves
// the copy whole, as it would be had it come a moment later.
void TestExport::copySeesItsJobStopBetweenChunks_data()
{
    QTest::addColumn<int>("stopAt"); // the chunk after which the job is stopped; 0: before any
    QTest::addColumn<bool>("inJob"); // the copy runs for a job (under its stop)
    QTest::addColumn<bool>("whole");
    QTest::newRow("stopped before the copy") << 0 << true << false;
    QTest::newRow("stopped after the first chunk") << 1 << true << false;
    QTest::newRow("stopped before the last chunk") << 3 << true << false;
    QTest::newRow("stopped as the last chunk is written") << 4 << true << true;
    QTest::newRow("no job to stop") << 1 << false << true;
}

void TestExport::copySeesItsJobStopBetweenChunks()
{
    QFETCH(int, stopAt);
    QFETCH(bool, inJob);
    QFETCH(bool, whole);
    QTemporaryDir dir;
    const QString source = dir.path() + "/in/big.bin";
    QByteArray bytes(4 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 / 5);
    writeFile(source, bytes);
    const QString target = dir.path() + "/out/big.bin";
    QDir().mkpath(dir.path() + "/out");

    std::atomic_bool stop {stopAt == 0};
    std::atomic_int chunks {0};
    std::atomic_int afterStop {0};
    setKillPointHook([&](const char *point) {
        if (qstrcmp(point, "copied-chunk") != 0)
            return;
        if (stop)
            ++afterStop;
        if (++chunks == stopAt)
            stop = true;
    });
    bool copied = false;
    bool threw = false;
    std::optional<JobStopScope> scope;
    if (inJob)
        scope.emplace(stop);
    try {
        copied = copyAttachmentFile(source, target);
    } catch (int code) {
        threw = true;
        QCOMPARE(code, kJobStopped);
    }
    scope.reset();
    setKillPointHook({});
    QCOMPARE(copied, whole);
    QCOMPARE(threw, !whole);
    // Under a job's stop nothing is written once the stop is raised.
    if (inJob)
        QCOMPARE(afterStop.load(), 0);
    if (whole) {
        QCOMPARE(readAll(target), bytes);
        QCOMPARE(filesBelow(dir.path() + "/out"), QStringList {"big.bin"});
    } else {
        QCOMPARE(chunks.load(), stopAt);
        QCOMPARE(filesBelow(dir.path() + "/out"), QStringList());
    }
}

// A Cancel before the last file is finished removes the output; one that
// comes after (while the last file is closed) is refused, and the complete
// files are reported as the export they are.
void TestExport::jobCancelAroundLastFile_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("kept");
    QTest::newRow("text, before the end") << int(ExportTxt) << "commit-asked" << false;
    QTest::newRow("text, after the end began") << int(ExportTxt) << "commit-begun" << true;
    QTest::newRow("text, once the file is complete") << int(ExportTxt) << "export-ended" << true;
    QTest::newRow("html, before the end") << int(ExportHtml) << "commit-asked" << false;
    QTest::newRow("html, once the files are complete") << int(ExportHtml) << "export-ended" << true;
}

void TestExport::jobCancelAroundLastFile()
{
    QFETCH(int, format);
    QFETCH(QString, point);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const bool perChat = format == ExportHtml;
    const QString path = perChat ? dir.path() + "/pages" : dir.path() + "/out.txt";
    MessageFixture fx;
    for (int i = 0; i < 2; ++i) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(i))});
        c->chat_identifier = QString("+%1").arg(i);
        fx.message(c, nullptr, QString("text %1").arg(i), 1000 * (i + 1));
    }
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), path, format, &form);
    job.resourceFolder = m_resources.path();
    Outcome o;
    {
        CancelAtKillPoint press(form, point.toLatin1().constData());
        o = runUnder(form, job);
        QVERIFY(press.pressed());
    }
    QCOMPARE(o.ok, kept);
    QCOMPARE(o.stuck, QStringList());
    QCOMPARE(o.boxes.size(), kept ? 1 : 0);
    if (kept) {
        if (perChat)
            QCOMPARE(QDir(path).entryList({"*.html"}, QDir::Files).size(), 2);
        else
            QVERIFY(readAll(path).contains("text 1"));
        for (const QString &f : job.writtenFiles())
            QVERIFY2(QFileInfo(f).isFile(), qPrintable(f));
    } else {
        QCOMPARE(filesBelow(dir.path()), QStringList());
        QCOMPARE(job.writtenFiles(), QStringList());
    }
}

void TestExport::jobOnAFullDisk_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("text") << int(ExportTxt);
    QTest::newRow("csv") << int(ExportCsv);
    QTest::newRow("html") << int(ExportHtml);
#ifdef PEL_HAVE_PDF_EXPORT
    QTest::newRow("pdf") << int(ExportPdf);
#endif
}

// Every export on a disk that takes no more (no file may grow beyond 4000
// bytes) says in words which file could not be written, and leaves no file
// of its own behind: the user's folder is as it was.
void TestExport::jobOnAFullDisk()
{
    QFETCH(int, format);
    QTemporaryDir dir;
    writeFile(dir.path() + "/mine.txt", "mine");
    const QStringList before = filesBelow(dir.path());
    const bool perChat = format == ExportHtml || format == ExportPdf;
    const QString path = perChat ? dir.path() + "/pages" : dir.path() + "/out.txt";
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+15550101")});
    c->chat_identifier = "+15550101";
    for (int i = 0; i < 200; ++i)
        fx.message(c, nullptr, QString("a message long enough to fill the disk soon %1").arg(i),
                   1000 * (i + 1), i % 2);
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), path, format, &form);
    job.resourceFolder = m_resources.path();
    Outcome o;
    {
        FileSizeLimit limit(4000);
        QVERIFY(limit.active());
        o = runUnder(form, job);
    }
    QVERIFY(!o.ok);
    QCOMPARE(o.boxes.size(), 1);
    QVERIFY2(o.boxes.at(0).contains(QRegularExpression("Writing .* failed: ")),
             qPrintable(o.boxes.at(0)));
    QCOMPARE(filesBelow(dir.path()), before);
}

void TestExport::jobTextFailureKeepsOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/old.csv";
    writeFile(path, "earlier export");
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+1")});
    for (int i = 0; i < 3; ++i)
        fx.message(c, nullptr, "t", 1000 + i * 100);
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), path, ExportCsv, &form);
    job.itemHook = cancelAfter(form, 2);
    QVERIFY(!runUnder(form, job).ok);
    QCOMPARE(readAll(path), QByteArray("earlier export"));
    QCOMPARE(filesBelow(dir.path()), QStringList {"old.csv"});

    // A file that cannot be opened is reported by its name, with the file's
    // own error.
    for (int format : {int(ExportTxt), int(ExportCsv)}) {
        const QString missing = dir.path() + "/no/such/folder/x.txt";
        ProgressForm form2(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job2(fx.list(), missing, format, &form2);
        const Outcome o = runUnder(form2, job2);
        QVERIFY(!o.ok);
        QCOMPARE(o.boxes.size(), 1);
        QVERIFY2(o.boxes.at(0).contains(QDir::toNativeSeparators(missing)),
                 qPrintable(o.boxes.at(0)));
        QVERIFY2(o.boxes.at(0).contains("No such file or directory"), qPrintable(o.boxes.at(0)));
    }
}

void TestExport::jobEmptyAndBadFormat()
{
    QTemporaryDir dir;
    MessageFixture fx;
    {
        ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job(MsgMessageList(), dir.path() + "/html", ExportHtml, &form);
        job.resourceFolder = m_resources.path();
        const Outcome o = runUnder(form, job);
        QVERIFY(o.ok);
        QCOMPARE(o.boxes, QStringList {"Successfully exported 0 Messages."});
        QVERIFY(QFileInfo(dir.path() + "/html").isDir());
        QCOMPARE(filesBelow(dir.path()), QStringList());
    }
    {
        ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job(MsgMessageList(), dir.path() + "/x.txt", ExportTxt, &form);
        QVERIFY(runUnder(form, job).ok);
        QVERIFY(!QFileInfo::exists(dir.path() + "/x.txt"));
    }
    fx.message(fx.chat({fx.handle("+1")}), nullptr, "t", 1000);
    for (int format : {7, -1}) {
        ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job(fx.list(), dir.path() + "/bad", format, &form);
        const Outcome o = runUnder(form, job);
        QVERIFY(!o.ok);
        QCOMPARE(o.boxes.size(), 1);
        QVERIFY2(o.boxes.at(0).contains("not support export format."), qPrintable(o.boxes.at(0)));
        QVERIFY(!QFileInfo::exists(dir.path() + "/bad"));
    }
}

void TestExport::jobOutputFolderCannotBeMade_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("messages");
    for (int format : {int(ExportHtml), int(ExportPdf)})
        for (int messages : {0, 1})
            QTest::addRow("%s, %d messages", format == ExportHtml ? "html" : "pdf", messages)
                    << format << messages;
}

// The folder chosen is on a path that is gone (here a file stands where a
// folder was): the export fails and says which folder, even with nothing to
// write, and leaves nothing behind.
void TestExport::jobOutputFolderCannotBeMade()
{
    QFETCH(int, format);
    QFETCH(int, messages);
    QTemporaryDir dir;
    writeFile(dir.path() + "/gone", "a file now");
    const QString out = dir.path() + "/gone/export-html";
    MessageFixture fx;
    for (int i = 0; i < messages; ++i)
        fx.message(fx.chat({fx.handle("+1", "Ann")}), nullptr, "text", 1000);
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, format, &form);
    job.resourceFolder = m_resources.path();
    const Outcome o = runUnder(form, job);
    QVERIFY(!o.ok);
    QCOMPARE(o.boxes.size(), 1);
    QVERIFY2(o.boxes.at(0).contains("Create folder") && o.boxes.at(0).contains(out),
             qPrintable(o.boxes.at(0)));
    QCOMPARE(filesBelow(dir.path()), QStringList {"gone"});
}

void TestExport::jobMessyNames_data()
{
    QTest::addColumn<int>("format");
    for (int format : {int(ExportHtml), int(ExportPdf)})
        QTest::newRow(format == ExportHtml ? "html" : "pdf") << format;
}

// Names as phones hold them: nothing but characters that are left out, the
// names Windows keeps for devices, names of hundreds of UTF-8 bytes, and
// attachments whose names are one once cleaned. Each conversation gets a
// file of its own under a name every disk takes, each attachment a copy.
void TestExport::jobMessyNames()
{
    QFETCH(int, format);
    const QString suffix = format == ExportHtml ? ".html" : ".pdf";
    QTemporaryDir dir, store;
    const QString out = dir.path() + "/out";
    const QString cjk = QString(100, QChar(0x6F22)); // 300 UTF-8 bytes
    const QStringList names {"...",
                             QString::fromUtf8("\u202E\u200F"),
                             QString("/\\:\x01\x7f"),
                             "CON",
                             "nul.txt",
                             QString::fromUtf8("LPT\u00B9"),
                             cjk,
                             cjk,
                             cjk + "x"};
    MessageFixture fx;
    int date = 1000;
    for (const QString &name : names) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(date))});
        c->chat_identifier = QString("id%1").arg(date);
        c->display_name = name;
        c->lastDate = date;
        _MsgMessage *m = fx.message(c, nullptr, QString("text %1").arg(date), date);
        if (date == 1000) {
            // Three attachments whose names clean to one, one of them long.
            for (const QString &file :
                 {QString("a:b.bin"), QString("ab.bin"), QString("a?b.bin")}) {
                const QString path
                        = store.path() + "/" + QString::number(fx.attachments.size()) + "/" + file;
                writeFile(path, file.toUtf8());
                fx.attach(m, "application/zip", path);
            }
            // 244 bytes, as long as a disk allows, with its number to come.
            const QString path = store.path() + "/long/" + cjk.left(80) + ".bin";
            writeFile(path, "long");
            fx.attach(m, "application/zip", path);
        }
        date += 100;
    }
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, format, &form);
    job.resourceFolder = m_resources.path();
    QVERIFY(runUnder(form, job).ok);

    const QStringList files = QDir(out).entryList({"*" + suffix}, QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), names.size());
    QSet<QString> texts;
    for (const QString &f : files) {
        QVERIFY2(f.toUtf8().size() <= 255, qPrintable(f));
        QVERIFY2(!f.startsWith('.') && !f.startsWith(suffix), qPrintable(f));
        QVERIFY2(!isWindowsDeviceName(f), qPrintable(f));
        for (const QChar c : f)
            QVERIFY2(c.category() != QChar::Other_Format && c.category() != QChar::Other_Control,
                     qPrintable(f));
        if (format == ExportHtml) {
            const QRegularExpressionMatch m
                    = QRegularExpression("text (\\d+)")
                              .match(QString::fromUtf8(readAll(out + "/" + f)));
            QVERIFY(m.hasMatch());
            texts.insert(m.captured(1));
        }
    }
    if (format == ExportHtml) {
        QCOMPARE(texts.size(), names.size()); // every conversation in a page of its own
        QStringList copies = QDir(out + "/files").entryList({"*.bin"}, QDir::Files);
        copies.sort();
        QCOMPARE(copies.size(), 4);
        QCOMPARE(copies.mid(0, 3), (QStringList {"ab(1).bin", "ab(2).bin", "ab.bin"}));
        QVERIFY(copies.at(3).toUtf8().size() <= 255);
        QCOMPARE(readAll(out + "/files/" + copies.at(3)), QByteArray("long"));
    }
}

// The placeholder picture of a missing or unreadable image is the program's
// own, never an attachment's copy that happens to carry its name, and it
// takes no name that an attachment's copy is one with without regard to case.
void TestExport::jobPlaceholderIsNeverAnAttachment()
{
    QTemporaryDir dir, store;
    writeFile(store.path() + "/a/empty_photo.jpg", "an attachment");
    writeFile(store.path() + "/b/EMPTY_PHOTO.JPG", "another attachment");
    writeFile(store.path() + "/c/broken.jpg", "not a picture");
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+1", "Ann")});
    c->chat_identifier = "+1";
    fx.attach(fx.message(c, nullptr, "", 1000), "application/zip",
              store.path() + "/a/empty_photo.jpg");
    fx.attach(fx.message(c, nullptr, "", 1001), "image/jpeg", store.path() + "/c/broken.jpg");
    fx.attach(fx.message(c, nullptr, "", 1002), "application/zip",
              store.path() + "/b/EMPTY_PHOTO.JPG");
    _MsgChat *d = fx.chat({fx.handle("+2", "Bob")});
    d->chat_identifier = "+2";
    d->lastDate = 5000;
    fx.attach(fx.message(d, nullptr, "", 5000), "image/jpeg", store.path() + "/gone.jpg");

    // Resources without the placeholder picture (the pages place one), and
    // with it (the job copies it before any attachment).
    for (const bool shipped : {false, true}) {
        QTemporaryDir resources;
        writeFile(resources.path() + "/bubble/style.css", "body { }\n");
        if (shipped) {
            QImage picture(12, 9, QImage::Format_RGB32);
            picture.fill(Qt::gray);
            QVERIFY(picture.save(resources.path() + "/bubble/empty_photo.jpg"));
        }
        const QString out = dir.path() + (shipped ? "/shipped" : "/placed");
        ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job(fx.list(), out, ExportHtml, &form);
        job.resourceFolder = resources.path();
        QVERIFY(runUnder(form, job).ok);

        const QRegularExpression img("<img src=\"(files/[^\"]*)\"");
        QStringList sources;
        for (const char *page : {"Ann (+1).html", "Bob (+2).html"}) {
            const QString doc = QString::fromUtf8(readAll(out + "/" + page));
            for (auto it = img.globalMatch(doc); it.hasNext();)
                sources << QUrl::fromPercentEncoding(it.next().captured(1).toUtf8());
        }
        QCOMPARE(sources.size(), 2);
        QCOMPARE(sources.at(0), sources.at(1)); // one placeholder for the export
        QVERIFY(!QImage(out + "/" + sources.at(0)).isNull());
        if (shipped)
            QCOMPARE(sources.at(0), QString("files/empty_photo.jpg"));
        QSet<QString> folded;
        for (const QString &e : QDir(out + "/files").entryList(QDir::Files)) {
            QVERIFY2(!folded.contains(e.toCaseFolded()), qPrintable(e));
            folded.insert(e.toCaseFolded());
        }
        // The style, the placeholder, three attachments (the unreadable
        // picture is copied too).
        QCOMPARE(folded.size(), 5);
    }
}

void TestExport::jobDatabaseCountsWhatItStored()
{
    // The database writer leaves out messages without a conversation: the
    // success box counts only what it stored and names what it left out.
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgChat *chat = fx.chat({fx.handle("+15550101")});
    chat->chat_identifier = "+15550101";
    fx.message(chat, chat->handles.first(), "kept", 1000);
    fx.message(nullptr, nullptr, "loose one", 1001);
    fx.message(nullptr, nullptr, "loose two", 1002);
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), dir.path(), ExportDb, &form);
    const Outcome o = runUnder(form, job);
    QVERIFY(o.ok);
    QCOMPARE(o.boxes.size(), 1);
    QVERIFY2(o.boxes.at(0).startsWith("Successfully exported 1 Messages."),
             qPrintable(o.boxes.at(0)));
    QVERIFY2(o.boxes.at(0).contains("2 messages were not exported"), qPrintable(o.boxes.at(0)));
}

void TestExport::jobNamesAttachmentsLeftOut_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("kind");
    // How many attachments the success box names as left out.
    QTest::addColumn<int>("leftOut");
    struct Row
    {
        const char *kind;
        int html, pdf;
    };
    // A file that is there but cannot be used is left out and told. The HTML
    // export copies any regular file, so only a refused one is missing from
    // it; the PDF export shows the picture or text itself. A file the source
    // never had is no part of what it holds, and is not told.
    const Row rows[] = {
            {"readable picture and text", 0, 0},
            {"text file is a pipe", 1, 1},
            {"picture is a link", 1, 1},
            {"picture file holds no picture", 0, 1},
            {"text file unreadable and picture file holds none", 1, 2},
            {"files never there", 0, 0},
    };
    for (const Row &r : rows) {
        QTest::addRow("HTML, %s", r.kind) << int(ExportHtml) << QString(r.kind) << r.html;
        QTest::addRow("PDF, %s", r.kind) << int(ExportPdf) << QString(r.kind) << r.pdf;
    }
}

// The success box of an export names the attachments that it left out of
// the files it wrote, as it names the messages it left out.
void TestExport::jobNamesAttachmentsLeftOut()
{
    QFETCH(int, format);
    QFETCH(QString, kind);
    QFETCH(int, leftOut);
#ifndef PEL_HAVE_PDF_EXPORT
    if (format == ExportPdf)
        QSKIP("no PDF exporter in this build");
#endif
    QTemporaryDir dir;
    const QString store = dir.path() + "/store";
    QVERIFY(QDir().mkpath(store));
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QVERIFY(picture.save(store + "/photo.jpg", "JPEG"));
    writeFile(store + "/note.txt", "a note");
    // Named and typed as a picture, but none (a damaged or unknown file).
    writeFile(store + "/broken.jpg", QByteArray("\xff\xd8\xff\xe0") + QByteArray(600, '\x5a'));

    MessageFixture fx;
    _MsgHandle *ann = fx.handle("+15550101", "Ann");
    _MsgChat *chat = fx.chat({ann});
    chat->chat_identifier = "+15550101";
    _MsgMessage *m = fx.message(chat, ann, "look", 1000);
    fx.message(chat, nullptr, "and this", 1100, true);
    QString picturePath = store + "/photo.jpg";
    QString textPath = store + "/note.txt";
    const QString pictureMime = "image/jpeg";
    if (kind == "text file is a pipe") {
        textPath = store + "/pipe.txt";
        QVERIFY(mkfifo(QFile::encodeName(textPath).constData(), 0600) == 0);
    } else if (kind == "picture is a link") {
        picturePath = store + "/link.jpg";
        QVERIFY(QFile::link(store + "/photo.jpg", picturePath));
    } else if (kind == "picture file holds no picture") {
        picturePath = store + "/broken.jpg";
    } else if (kind == "text file unreadable and picture file holds none") {
        textPath = store + "/pipe.txt";
        QVERIFY(mkfifo(QFile::encodeName(textPath).constData(), 0600) == 0);
        picturePath = store + "/broken.jpg";
    } else if (kind == "files never there") {
        picturePath = store + "/gone.jpg";
        textPath = store + "/gone.txt";
    }
    fx.attach(m, pictureMime, picturePath);
    fx.attach(m, "text/plain", textPath);

    const QString out = dir.path() + "/out";
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, format, &form);
    job.resourceFolder = m_resources.path();
    const Outcome o = runUnder(form, job);
    QVERIFY(o.ok);
    QCOMPARE(o.boxes.size(), 1);
    const QString box = o.boxes.at(0);
    QVERIFY2(box.startsWith("Successfully exported 2 Messages."), qPrintable(box));
    const QRegularExpressionMatch told
            = QRegularExpression("(\\d+) attachment file\\(s\\) could not be").match(box);
    QCOMPARE(told.hasMatch() ? told.captured(1).toInt() : 0, leftOut);
    QCOMPARE(box.contains("attachment"), leftOut > 0);
    QCOMPARE(filesBelow(out).filter(format == ExportPdf ? ".pdf" : ".html").size(), 1);
}

void TestExport::jobPdf()
{
#if __has_include("jobs/exportmessagespdf.h")
    QTemporaryDir dir;
    MessageFixture fx;
    _MsgChat *a = fx.chat({fx.handle("+1", "Ann")});
    a->chat_identifier = "+1";
    _MsgChat *b = fx.chat({fx.handle("+2", "CON")});
    b->chat_identifier = "+2";
    b->lastDate = 10;
    fx.message(a, nullptr, "one", 1000);
    fx.message(b, nullptr, "two", 1000);
    const QString out = dir.path() + "/pdf";
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(fx.list(), out, ExportPdf, &form);
    QVERIFY(runUnder(form, job).ok);
    QCOMPARE(filesBelow(out), (QStringList {"Ann (+1).pdf", "CON (+2).pdf"}));
    QVERIFY(readAll(out + "/Ann (+1).pdf").startsWith("%PDF"));

    ProgressForm form2(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job2(fx.list(), dir.path() + "/pdf2", ExportPdf, &form2);
    job2.itemHook = cancelAfter(form2, 1);
    QVERIFY(!runUnder(form2, job2).ok);
    QVERIFY(!QFileInfo::exists(dir.path() + "/pdf2"));
#else
    QSKIP("no PDF exporter in this build");
#endif
}

void TestExport::jobPdfFilesSideBySide_data()
{
    QTest::addColumn<int>("threads");
    // 0: the run goes to its end; else the message after which it is
    // cancelled (a positive number) or fails (a negative one).
    QTest::addColumn<int>("stopAt");
    for (int threads : {2, 3, 4, 16}) {
        const QByteArray t = QByteArray::number(threads) + " threads";
        QTest::newRow(t + ", whole") << threads << 0;
        QTest::newRow(t + ", cancelled") << threads << 40;
        QTest::newRow(t + ", failing") << threads << -40;
    }
}

// However many files are painted side by side, each conversation's file
// holds its own messages and the files take the names one file after the
// other would: conversations that come to one name, and a file of the
// user's at it, get the same names in every run. A run cancelled or failing
// while several files are painted leaves the folder as it was, with no file
// half-made.
void TestExport::jobPdfFilesSideBySide()
{
#ifdef PEL_HAVE_PDF_EXPORT
    QFETCH(int, threads);
    QFETCH(int, stopAt);
    QTemporaryDir dir;
    MessageFixture fx;
    // Conversations of different lengths, so that each file's page count
    // tells whose it is.
    const QStringList names {"Bob", "bob", "Ann", "BOB", "ann", "Cy"};
    for (int i = 0; i < names.size(); ++i) {
        _MsgChat *c = fx.chat({fx.handle(QString("+%1").arg(i + 1), names.at(i))});
        c->chat_identifier = QString("+%1").arg(i + 1);
        c->lastDate = 100000 * (i + 1);
        for (int k = 0; k <= 30 * i; ++k)
            fx.message(c, nullptr, QString("message %1 of %2").arg(k).arg(names.at(i)),
                       100000 * i + 100 * k, k % 2);
    }
    const auto pageCount = [](const QByteArray &pdf) {
        return int(pdf.count("/Type /Page\n") - pdf.count("/Type /Pages\n"));
    };
    // Each file (by name relative to the folder) and its pages.
    using Files = QList<QPair<QString, int>>;
    const auto run = [&](int n, int stop, const QString &out, Outcome &o) {
        writeFile(out + "/Bob (+1).pdf", "user's file");
        ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        ExportMessagesThread job(fx.list(), out, ExportPdf, &form);
        job.pdfThreads = n;
        if (stop > 0)
            job.itemHook = cancelAfter(form, stop);
        else if (stop < 0)
            job.itemHook = [stop](int done) {
                if (done == -stop)
                    throw std::runtime_error("disk full");
            };
        o = runUnder(form, job);
        Files files;
        for (const QString &f : job.writtenFiles())
            files.append({QDir(out).relativeFilePath(f), pageCount(readAll(f))});
        return files;
    };
    Outcome one, many;
    const Files expected = run(1, 0, dir.path() + "/one", one);
    QVERIFY(one.ok);
    QCOMPARE(expected.size(), names.size());
    QSet<int> pages;
    for (const auto &f : expected)
        pages.insert(f.second);
    QCOMPARE(pages.size(), names.size()); // the fixture tells the files apart

    const QString out = dir.path() + "/many";
    const Files files = run(threads, stopAt, out, many);
    QCOMPARE(many.stuck, QStringList());
    if (stopAt == 0) {
        QVERIFY(many.ok);
        QCOMPARE(files, expected);
        QCOMPARE(many.boxes, one.boxes);
        QVERIFY2(many.boxes.value(0).startsWith(
                         QString("Successfully exported %1 Messages.").arg(fx.list().size())),
                 qPrintable(many.boxes.value(0)));
    } else {
        QVERIFY(!many.ok);
        QCOMPARE(files, Files());
        QCOMPARE(many.boxes.size(), stopAt > 0 ? 0 : 1);
    }
    // Nothing of the run's but its whole files; the user's file as it was.
    QStringList left = filesBelow(out);
    QCOMPARE(left.size(), stopAt == 0 ? names.size() + 1 : 1);
    QCOMPARE(readAll(out + "/Bob (+1).pdf"), QByteArray("user's file"));
    QCOMPARE(left.filter(QRegularExpression("(^|/)[.]")), QStringList());
#else
    QSKIP("no PDF exporter in this build");
#endif
}

QTEST_MAIN(TestExport)
#include "tst_export.moc"
