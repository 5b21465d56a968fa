/*
 * Tests the vCard reader and writer and the contact-card renderer built on them. Raw bytes go
 * through parseVCards, and the result is compared with a one-line text form built by describe. The
 * tests also cover the streaming ContentLineParser callbacks, decoding values to text, splitting
 * structured values, writing a card and reading it back, and the encoders. Further tests map a
 * card to ContactCard, lay it out with contactCardLines, draw the 200 x 90 picture, and check the
 * JPEG files that renderContactCard caches under a name made with md5Hex of the vCard's path. Each
 * data-driven slot pairs with a _data slot that adds its columns and rows, and env supplies the
 * home and scratch directories.
 */
#include "jobs/contactcard.h"
#include "jobs/vcard.h"
#include "store/datafolder.h"
#include "tests/support/testenv.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTextCodec>
#include <QtTest>

namespace {

// Cards as one line of text: "{NAME;K=V:value}{...} | {...}", parameters in
// key order, value bytes outside printable ASCII as \xNN.
QString describe(const QList<VCard> &cards)
{
    // Each card becomes one string and the cards are joined at the end, so an empty list gives "",
    // which the rows that expect no card rely on.
    QStringList out;
    for (const VCard &card : cards) {
        QString text;
        for (const VCardProperty &p : card) {
            text += u'{' + p.name;
            // Parameters come out in the QMap's sorted key order, so expected strings list PREF
            // before TYPE whatever the input order was.
            for (auto it = p.parameters.constBegin(); it != p.parameters.constEnd(); ++it)
                text += u';' + it.key() + (it.value().isEmpty() ? QString() : u'=' + it.value());
            text += u':';
            for (const char c : p.value) {
                const auto b = static_cast<unsigned char>(c);
                // The backslash byte is escaped as well, so a literal backslash in a value shows
                // as \x5c and never looks like the start of an escape. Each escape is lower-case
                // hex padded to two digits, so a tab becomes \x09.
                if (b >= 0x20 && b < 0x7F && b != '\\')
                    text += QChar(b);
                else
                    text += QStringLiteral("\\x%1").arg(b, 2, 16, QChar(u'0'));
            }
            text += u'}';
        }
        out.append(text);
    }
    return out.join(QStringLiteral(" | "));
}

// Wraps a body in BEGIN and END lines with CR LF. The body must bring its own line ends.
QByteArray card(const QByteArray &body)
{
    return "BEGIN:VCARD\r\n" + body + "END:VCARD\r\n";
}

// Builds a VCardProperty by aggregate order: name, then parameters, then value bytes.
VCardProperty prop(const QString &name, const QByteArray &value,
                   const QMap<QString, QString> &params = {})
{
    return VCardProperty {name, params, value};
}

// Encodes a solid-colour RGB32 image as PNG in memory. The tests use it as photo data and check
// its colour after decoding or drawing.
QByteArray pngBytes(const QColor &colour, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes;
}

bool near(QRgb a, QColor b, int tolerance)
{
    // Compares each channel on its own and ignores alpha. It is used where JPEG compression shifts
    // colours.
    return qAbs(qRed(a) - b.red()) <= tolerance && qAbs(qGreen(a) - b.green()) <= tolerance
            && qAbs(qBlue(a) - b.blue()) <= tolerance;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Opening with WriteOnly replaces the whole content. The file is closed when f goes out of
    // scope.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

void setModified(const QString &path, const QDateTime &when)
{
    QFile f(path);
    // setFileTime needs an open file, hence the ReadWrite open. The tests set exact times so that
    // the cache's freshness check gives a known answer.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// The most characters of one card line handed to the painter.
constexpr qsizetype kMaxShown = 1024;

// Background colour that drawContactCard is expected to fill with; cardPicture compares pixels to
// it exactly.
const QColor kBackground(219, 226, 237);
// Colour of the one-pixel frame along the picture's edges.
const QColor kFrame(185, 185, 187);

} // namespace

// Qt Test class; each private slot is one test, and env provides the scratch home and directories
// shared by the file tests.
class TestVCard : public QObject
{
    Q_OBJECT
    TestEnv env;

private slots:
    // Each row pairs raw input bytes with the describe form of what parseVCards must return.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");

        QTest::newRow("simple, LF")
                << QByteArray("BEGIN:VCARD\nFN:John Smith\nTEL;TYPE=CELL:+1 555 "
                              "0100\nEND:VCARD\n")
                << "{FN:John Smith}{TEL;TYPE=CELL:+1 555 0100}";
        // The last line may lack a line end; END:VCARD without CR LF still closes the card.
        QTest::newRow("no line end at the end")
                << QByteArray("BEGIN:VCARD\r\nFN:A\r\nEND:VCARD") << "{FN:A}";
        QTest::newRow("empty input") << QByteArray() << "";
        // Blanks and tabs right after the colon are not part of the value.
        QTest::newRow("leading value blanks skipped") << card("FN: \t John\r\n") << "{FN:John}";
        // A blank line ended by CR LF is no continuation of the line before.
        QTest::newRow("blank CRLF lines") << card("TEL:123\r\n\r\nFN:B\r\n\r\n") + card("FN:C\r\n")
                                          << "{TEL:123}{FN:B} | {FN:C}";
        // vCard 2.1 folds at a blank of the value, which stays; 3.0 and 4.0
        // insert the blank, which goes with the fold. A card that names no
        // version is read as 2.1.
        QTest::newRow("folded value, no version")
                << card("NOTE:first\r\n second\r\n") << "{NOTE:first second}";
        // An explicit 2.1 version keeps the fold blank, just as a card with no version does.
        QTest::newRow("folded value, 2.1")
                << card("VERSION:2.1\r\nNOTE:first\r\n second\r\n")
                << "{VERSION:2.1}{NOTE:first second}";
        // Under 3.0 the single fold blank is removed, so the pieces join with no gap.
        QTest::newRow("folded inside words, 3.0")
                << card("VERSION:3.0\r\nEMAIL:john.\r\n doe@ibm.com\r\nTEL:905-666\r\n -1234\r\n")
                << "{VERSION:3.0}{EMAIL:john.doe@ibm.com}{TEL:905-666-1234}";
        // With LF line ends the tab is the fold character and is removed under 4.0; the space
        // after it is value text and stays.
        QTest::newRow("folded at a blank, 4.0, tab and LF")
                << QByteArray("BEGIN:VCARD\nVERSION:4.0\nNOTE:one\n\t two\nEND:VCARD\n")
                << "{VERSION:4.0}{NOTE:one two}";
        // The version applies per card: the same folded NOTE gives "ab" under 3.0 but "a b" under
        // 2.1 and with no version.
        QTest::newRow("each card its own version")
                << card("VERSION:3.0\r\nNOTE:a\r\n b\r\n") + card("VERSION:2.1\r\nNOTE:a\r\n b\r\n")
                        + card("NOTE:a\r\n b\r\n")
                << "{VERSION:3.0}{NOTE:ab} | {VERSION:2.1}{NOTE:a b} | {NOTE:a b}";
        // No version, so all three blanks after the line break stay in the value.
        QTest::newRow("folded with more blanks") << card("NOTE:a\r\n   b\r\n") << "{NOTE:a   b}";
        // The tab fold character comes out as a space, not as \x09, in a card with no version.
        QTest::newRow("folded with a tab") << card("NOTE:a\n\tb\n") << "{NOTE:a b}";
        // A line that starts without a blank and has no colon is dropped, not joined to the line
        // before.
        QTest::newRow("unfolded line without colon dropped")
                << card("NOTE:first\r\nsecond\r\nFN:x\r\n") << "{NOTE:first}{FN:x}";
        // Unfolding happens before the header is split, so a fold can fall inside a parameter.
        QTest::newRow("header folded") << card("TEL;TYPE=\r\n CELL:1\r\n") << "{TEL;TYPE=CELL:1}";

        // =41 and =42 give two bytes, c is kept, and lower-case =4a is accepted as hex, giving
        // ABcJ.
        QTest::newRow("quoted-printable") << card("N;ENCODING=QUOTED-PRINTABLE:=41=42c=4a\r\n")
                                          << "{N;ENCODING=QUOTED-PRINTABLE:ABcJ}";
        // A bare parameter in any case selects quoted-printable. The decoded bytes stay raw; no
        // charset conversion happens here.
        QTest::newRow("bare quoted-printable, any case") << card("N;quoted-printable:=E2=82=AC\r\n")
                                                         << "{N;quoted-printable:\\xe2\\x82\\xac}";
        // Each "=" with the two bytes after it yields exactly one byte even when a digit is not
        // hex, so three bytes come out; this row pins which ones.
        QTest::newRow("quoted-printable bad hex")
                << card("N;QUOTED-PRINTABLE:=4G=G1z\r\n") << "{N;QUOTED-PRINTABLE:\\x04\\x00z}";
        // "=" at the end of a line: the value goes on with the next line.
        QTest::newRow("quoted-printable soft line break")
                << card("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=E5=BC=\r\n=A0x=\r\ny\r\nTEL:"
                        "1\r\n")
                << "{FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:\\xe5\\xbc\\xa0xy}{TEL:1}";
        // The soft break is removed first, then the next line's leading blank is kept under 2.1
        // rules, giving A, blank, B.
        QTest::newRow("quoted-printable soft break then fold")
                << card("N;QUOTED-PRINTABLE:=41=\r\n =42\r\n") << "{N;QUOTED-PRINTABLE:A B}";
        // An escape cut short by the line end is dropped instead of read past the value.
        QTest::newRow("quoted-printable escape cut at the end")
                << card("N;QUOTED-PRINTABLE:ab=4\r\n") << "{N;QUOTED-PRINTABLE:ab}";

        // ENCODING=b selects base64, and the describe form shows the decoded bytes.
        QTest::newRow("base64 ENCODING=b")
                << card("PHOTO;ENCODING=b:SGVsbG8=\r\n") << "{PHOTO;ENCODING=b:Hello}";
        // Parameter key and value match in any case, and folds are removed before the digits are
        // decoded.
        QTest::newRow("base64 any case, folded")
                << card("PHOTO;encoding=Base64:SGVs\r\n bG8s\r\n IHdvcmxk\r\n")
                << "{PHOTO;encoding=Base64:Hello, world}";
        // Missing padding is accepted; the trailing digits still give their whole bytes.
        QTest::newRow("base64 without padding")
                << card("PHOTO;ENCODING=BASE64:SGVsbG8\r\n") << "{PHOTO;ENCODING=BASE64:Hello}";
        // The 2.1 layout: the data starts on the next line, the indented lines continue it, and a
        // blank line ends it without being taken as a fold.
        QTest::newRow("vCard 2.1 base64 with blank line")
                << card("PHOTO;BASE64:\r\n  SGVs\r\n  bG8=\r\n\r\nFN:x\r\n")
                << "{PHOTO;BASE64:Hello}{FN:x}";
        // 8BIT means no decoding, so "=41" stays as written.
        QTest::newRow("8bit") << card("N;ENCODING=8BIT:=41\xC3\xA9\r\n")
                              << "{N;ENCODING=8BIT:=41\\xc3\\xa9}";
        // Bytes above 0x7F are stored as they come.
        QTest::newRow("raw high bytes") << card("FN:\xA0\xE9x\r\n") << "{FN:\\xa0\\xe9x}";

        // Repeated keys join their values with commas in input order. The bare PREF adds no value,
        // so only "1" remains.
        QTest::newRow("repeated parameter keeps every value")
                << card("TEL;TYPE=HOME;TYPE=CELL;PREF;PREF=1:1\r\n") << "{TEL;PREF=1;TYPE=HOME,CELL:1}";
        // Quotes are stripped, and a colon or semicolon inside them does not end the header or the
        // parameter.
        QTest::newRow("quoted parameter values")
                << card("TEL;TYPE=\"work,voice\";LABEL=\"a:b; c\":1\r\nFN:A\r\n")
                << "{TEL;LABEL=a:b; c;TYPE=work,voice:1}{FN:A}";
        // A fold inside a quoted value is removed like any other (4.0 drops the blank), and
        // backslash-n stays as two characters in parameters.
        QTest::newRow("quoted parameter value with a fold")
                << card("VERSION:4.0\r\nADR;LABEL=\"1 Main St\\nTown:\r\n XY\";TYPE=home:;;1 Main St\r\n")
                << "{VERSION:4.0}{ADR;LABEL=1 Main St\\nTown:XY;TYPE=home:;;1 Main St}";
        // The open quote stops at CR LF, which is dropped, so the next line's FN continues the
        // parameter value up to its colon. TEL:2 is read as its own property.
        QTest::newRow("quote left open ends at the line end")
                << card("X;P=\"ab\r\nFN:B\r\nTEL:2\r\n") << "{X;P=abFN:B}{TEL:2}";
        // A bare parameter is kept with an empty value.
        QTest::newRow("bare parameter")
                << card("TEL;PREF;TYPE=CELL:1\r\n") << "{TEL;PREF;TYPE=CELL:1}";
        // Blanks anywhere in the header are dropped, even inside a value, so "CE LL" becomes CELL.
        QTest::newRow("blanks in parameters dropped")
                << card("TEL; TYPE = CE LL :1\r\n") << "{TEL;TYPE=CELL:1}";
        QTest::newRow("escaped semicolon and backslash in parameter")
                << card("X;P=a\\;b;Q=c\\\\d:v\r\n") << "{X;P=a;b;Q=c\\d:v}";

        // Syntax errors end the parse; what came before stays.
        QTest::newRow("colon after semicolon")
                << card("FN:A\r\n") + card("FN:B\r\nX;:v\r\nTEL:2\r\n") << "{FN:A} | {FN:B}";
        // An empty parameter value before the colon is a syntax error, unlike a bare parameter
        // name.
        QTest::newRow("colon after equals") << card("FN:A\r\nX;P=:v\r\nTEL:2\r\n") << "{FN:A}";
        // An empty value followed by another parameter is also a syntax error.
        QTest::newRow("semicolon after equals")
                << card("FN:A\r\nX;P=;Q:v\r\nTEL:2\r\n") << "{FN:A}";
        // The bad property is kept with an empty value, and the parse stops there, so TEL:2 is
        // lost.
        QTest::newRow("invalid base64") << card("FN:A\r\nPHOTO;ENCODING=B:SG!s\r\nTEL:2\r\n")
                                        << "{FN:A}{PHOTO;ENCODING=B:}";
        // A digit left alone at the end carries no whole byte: the bytes
        // before it are kept and the parse goes on.
        QTest::newRow("single dangling base64 digit")
                << card("FN:A\r\nPHOTO;ENCODING=B:SGVsb\r\nTEL:2\r\n") + card("FN:B\r\n")
                << "{FN:A}{PHOTO;ENCODING=B:Hel}{TEL:2} | {FN:B}";
        // Padding beyond what is needed is tolerated and the parse goes on.
        QTest::newRow("base64 with extra padding")
                << card("PHOTO;ENCODING=B:SGVsbG8==\r\nTEL:2\r\n") << "{PHOTO;ENCODING=B:Hello}{TEL:2}";
        // The dangling-digit rule also holds for the 2.1 blank-line layout.
        QTest::newRow("base64 of five digits, 2.1 blank line")
                << card("PHOTO;BASE64:\r\n SGVsb\r\n\r\nTEL:2\r\n") << "{PHOTO;BASE64:Hel}{TEL:2}";
        // After "=" the remaining digit carries nothing, so "QQ" alone gives one byte.
        QTest::newRow("base64 data after padding carries nothing")
                << card("PHOTO;ENCODING=B:QQ=A\r\n") << "{PHOTO;ENCODING=B:A}";

        // BEGIN is matched case-sensitively, unlike parameter names and encodings.
        QTest::newRow("lower-case begin opens no card")
                << QByteArray("begin:vcard\r\nFN:A\r\nend:vcard\r\n") << "";
        // Lines outside BEGIN and END are dropped.
        QTest::newRow("properties outside a card ignored")
                << "FN:out\r\n" + card("FN:in\r\n") + "TEL:out\r\n"
                << "{FN:in}";
        QTest::newRow("two cards")
                << card("FN:A\r\n") + card("FN:B\r\nTEL:2\r\n") << "{FN:A} | {FN:B}{TEL:2}";
        // A card inside a card is a card of its own; the one around it goes
        // on after the inner END.
        QTest::newRow("nested BEGIN")
                << QByteArray("BEGIN:VCARD\r\nFN:A\r\nBEGIN:VCARD\r\nFN:B\r\nEND:VCARD\r\nTEL:"
                              "3\r\nEND:VCARD\r\n")
                << "{FN:A}{TEL:3} | {FN:B}";
        // The AGENT value stays empty; the embedded card becomes its own card after the outer one,
        // and the outer card goes on with TEL and EMAIL.
        QTest::newRow("2.1 agent")
                << QByteArray("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Boss\r\nAGENT:\r\n"
                              "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Aide\r\nTEL:2\r\nEND:VCARD\r\n"
                              "TEL;CELL:1\r\nEMAIL:boss@example.com\r\nEND:VCARD\r\n")
                << "{VERSION:2.1}{FN:Boss}{AGENT:}{TEL;CELL:1}{EMAIL:boss@example.com}"
                   " | {VERSION:2.1}{FN:Aide}{TEL:2}";
        // TEL:0 after the last END belongs to no card and is dropped.
        QTest::newRow("nested two deep")
                << QByteArray("BEGIN:VCARD\r\nFN:A\r\nBEGIN:VCARD\r\nFN:B\r\nBEGIN:VCARD\r\n"
                              "FN:C\r\nEND:VCARD\r\nTEL:2\r\nEND:VCARD\r\nTEL:1\r\nEND:VCARD\r\n"
                              "TEL:0\r\n")
                << "{FN:A}{TEL:1} | {FN:B}{TEL:2} | {FN:C}";
        // A stray END outside any card is ignored, not treated as a syntax error, and later cards
        // are still read.
        QTest::newRow("extra END") << card("FN:A\r\n") + "END:VCARD\r\nTEL:0\r\n" + card("FN:B\r\n")
                                   << "{FN:A} | {FN:B}";
        // A header without a colon is skipped quietly, unlike the syntax errors above, which end
        // the parse.
        QTest::newRow("line without colon") << card("JUNK\r\nFN:A\r\n") << "{FN:A}";
        QTest::newRow("empty value") << card("NOTE:\r\n") << "{NOTE:}";
    }
    void parse()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QCOMPARE(describe(parseVCards(input)), expected);
    }

    // Drives the streaming C-style interface directly: create, attach a user-data pointer, install
    // both handlers, feed pieces, then destroy.
    void parserReportsErrors()
    {
        // Collects what the two handlers report, reached through the user-data pointer.
        struct Seen
        {
            QStringList names;
            QByteArrayList values;
        } seen;
        ContentLineParser *p = ContentLineParser::create();
        QVERIFY(p);
        QCOMPARE(QByteArray(ContentLineParser::version()), QByteArray("1.0"));
        p->setUserData(&seen);
        QCOMPARE(p->userData(), &seen);
        // The parameter array ends at an entry whose name is null. A null value marks a bare
        // parameter and is shown as "(none)".
        p->setPropertyHandler([](void *u, const char *name,
                                 const ContentLineParser::Param *params) {
            auto *s = static_cast<Seen *>(u);
            QString text = QString::fromLatin1(name);
            for (; params->name; ++params)
                text += u'/' + QString::fromLatin1(params->name) + u'='
                        + (params->value ? QString::fromLatin1(params->value) : u"(none)"_qs);
            s->names.append(text);
        });
        // A null bytes pointer marks the end of one property's value, so each property yields its
        // chunks followed by "(end)".
        p->setValueHandler([](void *u, const char *bytes, size_t length) {
            auto *s = static_cast<Seen *>(u);
            s->values.append(bytes ? QByteArray(bytes, qsizetype(length)) : QByteArray("(end)"));
        });
        // Fed in pieces that cut a line, a fold and a base64 quartet.
        const QByteArray pieces[]
                = {"TEL;TY", "PE=CELL;PREF:12\r", "\n 3\r\nPHOTO;B:SG", "Vs\r\n", "X;:"};
        // feed returns 1 while the input so far is accepted; the last call passes 1 as its third
        // argument and gets 0 for the syntax error.
        QCOMPARE(p->feed(pieces[0].constData(), size_t(pieces[0].size()), 0), 1);
        QCOMPARE(p->feed(pieces[1].constData(), size_t(pieces[1].size()), 0), 1);
        QCOMPARE(p->feed(pieces[2].constData(), size_t(pieces[2].size()), 0), 1);
        QCOMPARE(p->feed(pieces[3].constData(), size_t(pieces[3].size()), 0), 1);
        QCOMPARE(p->feed(pieces[4].constData(), size_t(pieces[4].size()), 1), 0);
        // The bare B parameter selects base64, and the X header never reaches the handler because
        // its error comes before the colon.
        QCOMPARE(seen.names, (QStringList {"TEL/TYPE=CELL/PREF=(none)", "PHOTO/B=(none)"}));
        // "12 3" shows the fold joined across pieces with its blank kept (no version), and "Hel"
        // shows the cut quartet rejoined.
        QCOMPARE(seen.values, (QByteArrayList {"12 3", "(end)", "Hel", "(end)"}));
        // Only base64 alphabet characters have a digit value; "=" and bytes above 0x7F give -1.
        QCOMPARE(base64DigitValue('A'), 0);
        QCOMPARE(base64DigitValue('/'), 63);
        QCOMPARE(base64DigitValue('='), -1);
        QCOMPARE(base64DigitValue(0xC3), -1);
        ContentLineParser::destroy(p);
    }

    void hostileInput()
    {
        // Long headers and values must not cost a reallocation per byte or
        // per parameter.
        QByteArray many = "BEGIN:VCARD\r\nX";
        // 200000 bare parameters cycle through P0 to P9, so the duplicate keys collapse into ten
        // entries.
        for (int i = 0; i < 200000; ++i)
            many += ";P" + QByteArray::number(i % 10);
        // 6 << 20 is 6291456 digits, a multiple of four, decoding to 6291456 / 4 * 3 = 4718592
        // bytes.
        many += ":v\r\nPHOTO;ENCODING=B:" + QByteArray(6 << 20, 'A') + "\r\nEND:VCARD\r\n";
        QElapsedTimer timer;
        timer.start();
        const QList<VCard> cards = parseVCards(many);
        // Ten seconds is a loose bound meant only to catch work that grows with the square of the
        // length; the message prints the time taken.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(cards.size(), 1);
        QCOMPARE(cards.at(0).size(), 2);
        QCOMPARE(cards.at(0).at(0).parameters.size(), 10);
        QCOMPARE(cards.at(0).at(1).value.size(), qsizetype((6 << 20) / 4 * 3));

        // Random bytes and mangled cards: no crash, no read outside the input
        // (the sanitizers watch).
        QRandomGenerator rng(4711);
        const QByteArray sample = card("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=41=\r\n=42\r\n"
                                       "PHOTO;ENCODING=B:SGVsbG8=\r\nTEL;TYPE=a\\;b:1\r\n");
        // Structural bytes make breakage likely; sizeof minus one leaves out the terminating null.
        const char alphabet[] = ":;=\\\r\n \tAB=0";
        for (int round = 0; round < 3000; ++round) {
            QByteArray input = sample;
            // Between one and eight bytes change per round, each round starting again from the
            // sample.
            const int changes = 1 + int(rng.bounded(8));
            for (int k = 0; k < changes; ++k) {
                // input is never empty here, because truncation only happens after the changes, so
                // bounded never gets 0.
                const qsizetype at = qsizetype(rng.bounded(quint32(input.size())));
                input[at] = rng.bounded(2) ? alphabet[rng.bounded(quint32(sizeof alphabet - 1))]
                                           : char(rng.bounded(256));
            }
            // One round in four also truncates, possibly down to empty input.
            if (rng.bounded(4) == 0)
                input.truncate(qsizetype(rng.bounded(quint32(input.size()))));
            const QList<VCard> got = parseVCards(input);
            for (const VCard &c : got) {
                for (const VCardProperty &p : c) {
                    // Results are discarded; the point is that both helpers run on every property
                    // that parsed.
                    vCardValueText(p);
                    splitVCardValue(p);
                }
            }
        }
    }

    // Rows check how vCardValueText turns value bytes into a QString according to CHARSET.
    void valueText_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("UTF-8") << card("FN;CHARSET=UTF-8:J\xC3\xB6rg\r\n") << u"Jörg"_qs;
        // One Latin-1 byte must give the same text as the UTF-8 row above.
        QTest::newRow("Latin-1") << card("FN;CHARSET=ISO-8859-1:J\xF6rg\r\n") << u"Jörg"_qs;
        QTest::newRow("Latin-1 quoted-printable")
                << card("FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=F6rg\r\n") << u"Jörg"_qs;
        QTest::newRow("windows-1251")
                << card("FN;CHARSET=windows-1251:\xC8\xE2\xE0\xED\r\n") << u"Иван"_qs;
        // Without a known CHARSET the local 8-bit encoding is used (UTF-8
        // here).
        QTest::newRow("no charset") << card("FN:J\xC3\xB6rg\r\n") << u"Jörg"_qs;
        QTest::newRow("unknown charset")
                << card("FN;CHARSET=NO-SUCH:J\xC3\xB6rg\r\n") << u"Jörg"_qs;
        // The lower-case key is not taken as CHARSET, so the UTF-8 bytes decode as in the
        // no-charset row; read as Latin-1 they would give two characters.
        QTest::newRow("charset name case counts")
                << card("FN;charset=ISO-8859-1:J\xC3\xB6rg\r\n") << u"Jörg"_qs;
    }
    void valueText()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        // Each row must parse to exactly one card holding one property.
        const QList<VCard> cards = parseVCards(input);
        QCOMPARE(cards.size(), 1);
        QCOMPARE(cards.at(0).size(), 1);
        QCOMPARE(vCardValueText(cards.at(0).at(0)), expected);
    }

    void structuredValues()
    {
        // An escaped semicolon stays inside its field, unescaped. The empty field after the final
        // semicolon is not returned, so there are six fields, not seven.
        QCOMPARE(splitVCardValue(prop("ADR", ";;Main St. 1\\;B;Town;;12345;")),
                 (QStringList {"", "", "Main St. 1;B", "Town", "", "12345"}));
        QCOMPARE(splitVCardValue(prop("N", "Smith;John")), (QStringList {"Smith", "John"}));
        QCOMPARE(splitVCardValue(prop("N", "a\\\\b;c\\")), (QStringList {"a\\b", "c"}));
        // An empty value gives an empty list, not a list of one empty string.
        QCOMPARE(splitVCardValue(prop("N", "")), QStringList());

        // The index keeps the last property of each name, so FN points to c[2]. The pointers stay
        // valid only while c is not resized.
        VCard c {prop("FN", "A"), prop("TEL", "1"), prop("FN", "B")};
        const QMap<QString, VCardProperty *> index = indexVCardProperties(c);
        QCOMPARE(index.size(), 2);
        QCOMPARE(index.value("FN"), &c[2]);
        QCOMPARE(index.value("TEL")->value, QByteArray("1"));
    }

    void writeAndReadBack()
    {
        QByteArray binary;
        // 300 bytes of i * 7 wrapped into a char, so CR, LF, "=" and high bytes all occur in the
        // photo data.
        for (int i = 0; i < 300; ++i)
            binary += char(i * 7);
        const VCard original {
                prop("FN", "John Smith"),
                prop("TEL", "+15550100", {{"TYPE", "CELL"}, {"PREF", ""}}),
                prop("NOTE", "line one\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Mallory = evil",
                     {{"CHARSET", "UTF-8"}}),
                prop("X-LONG", QByteArray(200, 'x') + "=\xC3\xA9",
                     {{"ENCODING", "QUOTED-PRINTABLE"}}),
                prop("PHOTO", binary, {{"ENCODING", "BASE64"}, {"TYPE", "PNG"}}),
                prop("X-PARAM", "v", {{"P", "a;b\\c"}}),
        };
        const QByteArray written = writeVCard(original);
        // The written header puts parameters in key order and writes the bare PREF without "=".
        QVERIFY(written.startsWith(
                "BEGIN:VCARD\r\nFN:John Smith\r\nTEL;PREF;TYPE=CELL:+15550100\r\n"));
        QVERIFY(written.endsWith("END:VCARD\r\n"));
        const QList<VCard> back = parseVCards(written);
        QCOMPARE(back.size(), 1);
        VCard expected = original;
        // The writer switches the NOTE to quoted-printable, and reading it back keeps that
        // parameter, so the expected card gains it.
        expected[2].parameters.insert("ENCODING", "QUOTED-PRINTABLE");
        QCOMPARE(describe(back), describe(QList<VCard> {expected}));
    }

    void writeKeepsStructure()
    {
        // Texts that would end the line, the header or the card are written
        // so that they cannot: one card with the same values comes back.
        const VCard hostile {
                prop("END", "x"),
                prop("NOTE", "a\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Mallory", {{"ENCODING", "8BIT"}}),
                prop("X", "  leading blanks"),
                prop("Y:Z;W", "v", {{"", "no name"}, {"P:Q", "a:b"}, {"R\r\nFN", "1"}}),
        };
        const QList<VCard> back = parseVCards(writeVCard(hostile));
        QCOMPARE(back.size(), 1);
        QCOMPARE(describe(back),
                 "{NOTE;ENCODING=QUOTED-PRINTABLE:a\\x0d\\x0aEND:VCARD\\x0d\\x0aBEGIN:"
                 "VCARD\\x0d\\x0a"
                 "FN:Mallory}{X;ENCODING=QUOTED-PRINTABLE:  leading blanks}{YZW;PQ=a:b;RFN=1:v}");
    }

    void encoders()
    {
        // Width 0 means no folding. "=" and the blank are escaped along with bytes above 0x7F,
        // while "~" and "!" stay literal.
        QCOMPARE(encodeQuotedPrintable("a=b c\xC3\xA9~!", 0), QByteArray("a=3Db=20c=C3=A9~!"));
        const QByteArray long_(100, 'q');
        // Pieces split at LF still carry their CR, and that CR counts toward the 20.
        const QByteArray folded = encodeQuotedPrintable(long_ + "\n", 20);
        for (const QByteArray &line : folded.split('\n'))
            QVERIFY2(line.size() <= 20, line.constData());
        // No soft break at the very end, so the encoded text cannot run into the next line.
        QVERIFY(!folded.endsWith("=\r\n"));
        // Soft line breaks read back to the bytes encoded.
        const QList<VCard> back
                = parseVCards(card("X;QUOTED-PRINTABLE:" + folded + "\r\nFN:next\r\n"));
        QCOMPARE(back.at(0).at(0).value, long_ + "\n");
        QCOMPARE(back.at(0).at(1).value, QByteArray("next"));

        // 13 bytes give 20 digits, cut into lines of 8, 8 and 4, each continuation starting with
        // CR LF and one blank.
        QCOMPARE(foldBase64Lines("Hello world!!", 8), QByteArray("SGVsbG8g\r\n d29ybGQh\r\n IQ=="));
        QCOMPARE(foldBase64Lines("Hello", 0), QByteArray("SGVsbG8="));
        QCOMPARE(foldBase64Lines("", 8), QByteArray());
    }

    // --- contact card ---

    void cardFields()
    {
        // A red 4 x 4 PNG, embedded as base64 and expected back byte for byte.
        const QByteArray photo = pngBytes(Qt::red, 4, 4);
        const QList<VCard> cards = parseVCards(
                card("fn:First\r\nFN;CHARSET=UTF-8:J\xC3\xB6rg\r\nTitle:Boss\r\nORG:Acme;Sales\r\n"
                     "BDAY:1980-01-15\r\nemail;TYPE=INTERNET:j@example.com\r\nADR:;;Main "
                     "St;Town\r\n"
                     "TEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nTEL:5\r\nTEL:6\r\nNOTE:ignored\r\n"
                     "PHOTO;ENCODING=b;TYPE=PNG:"
                     + photo.toBase64() + "\r\n")
                + card("FN:Second\r\n"));
        QCOMPARE(cards.size(), 2);
        const ContactCard c = contactCardFromVCard(cards.first());
        // Property names match in any case and a later FN replaces an earlier one, so the UTF-8
        // name wins.
        QCOMPARE(c.name, u"Jörg"_qs);
        QCOMPARE(c.title, "Boss");
        // ORG is kept as its raw value with the semicolon, not split into parts.
        QCOMPARE(c.organisation, "Acme;Sales");
        QCOMPARE(c.birthday, "1980-01-15");
        QCOMPARE(c.email, "j@example.com");
        QCOMPARE(c.address, ";;Main St;Town");
        // All six phones are kept here; only the drawn lines are capped.
        QCOMPARE(c.phones, (QStringList {"1", "2", "3", "4", "5", "6"}));
        QCOMPARE(c.photo, photo);
    }

    // Cards as phones, address books and webmail write them, made by hand
    // from the format's rules (vCard 2.1, RFC 2426 for 3.0, RFC 6350 for
    // 4.0). Each is followed by a second card, which must survive it.
    void realStyleCards_data()
    {
        QTest::addColumn<QByteArray>("vcard");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("organisation");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QStringList>("phones");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("photo"); // PHOTO decodes to a picture

        const QByteArray png = pngBytes(Qt::blue, 6, 6);
        // Base64 as some phones cut it: no padding, and one digit too many.
        QByteArray cut = png.toBase64();
        while (cut.endsWith('='))
            cut.chop(1);
        while (cut.size() % 4 != 1)
            cut += 'A';
        QByteArray cutLines;
        // 60 digits per line, indented by two blanks, as the 2.1 layout in the phone row expects.
        for (qsizetype i = 0; i < cut.size(); i += 60)
            cutLines += "  " + cut.mid(i, 60) + "\r\n";

        // Name and surname come from quoted-printable UTF-8. The TEL fold keeps its blank under
        // 2.1, and the photo decodes in spite of the extra digit.
        QTest::newRow("2.1, phone")
                << card("VERSION:2.1\r\n"
                        "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;\r\n"
                        "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller\r\n"
                        "TEL;CELL;PREF:+49 170\r\n 1234567\r\n"
                        "TEL;HOME;VOICE:+49 30 123456\r\n"
                        "EMAIL;INTERNET:j.mueller@example.de\r\n"
                        "ORG:Beispiel GmbH\r\n"
                        "NOTE;ENCODING=QUOTED-PRINTABLE:one=0D=0A=\r\ntwo\r\n"
                        "PHOTO;ENCODING=BASE64;TYPE=PNG:\r\n"
                        + cutLines + "\r\n")
                << u"Jürgen Müller"_qs << "Beispiel GmbH" << "" << "j.mueller@example.de"
                << QStringList {"+49 170 1234567", "+49 30 123456"} << "" << true;
        // Group prefixes such as item1. are ignored, escaped commas and semicolons are unescaped
        // in ORG and TITLE, and the 3.0 fold inside the e-mail joins without a gap. \n in ADR
        // becomes a line break, and the photo is folded after eight digits.
        QTest::newRow("3.0, address book")
                << card("VERSION:3.0\r\n"
                        "PRODID:-//Example//Address Book 1.0//EN\r\n"
                        "N:Appleseed;Johnny;;Dr.;\r\n"
                        "FN:Johnny Appleseed\r\n"
                        "ORG:Example\\, Inc.;Research\r\n"
                        "TITLE:Chief\\; Officer\r\n"
                        "item1.EMAIL;type=INTERNET;type=pref:johnny.apple\r\n seed@example.com\r\n"
                        "item1.X-ABLabel:_$!<Other>!$_\r\n"
                        "TEL;type=CELL;type=VOICE;type=pref:+1 (408) 555-\r\n 0100\r\n"
                        "item2.TEL:+1 408 555 0101\r\n"
                        "item2.X-ABLabel:_$!<Mobile>!$_\r\n"
                        "item3.ADR;type=HOME:;;1 Loop Road\\nBuilding 2;Cupertino;CA;95014;USA\r\n"
                        "BDAY;value=date:1970-04-01\r\n"
                        "PHOTO;ENCODING=b;TYPE=PNG:"
                        + png.toBase64().insert(8, "\r\n ") + "\r\n")
                << "Johnny Appleseed" << "Example, Inc.;Research" << "Chief; Officer"
                << "johnny.appleseed@example.com"
                << QStringList {"+1 (408) 555-0100", "+1 408 555 0101"}
                << ";;1 Loop Road\nBuilding 2;Cupertino;CA;95014;USA" << true;
        // With no FN the name is built from N as prefix, given name, additional names, family name
        // and suffixes, with commas turned into blanks. The tel: scheme is cut from the number,
        // and the photo comes from a data URI.
        QTest::newRow("4.0, no FN")
                << card("VERSION:4.0\r\n"
                        "N:Stevenson;John;Philip,Paul;Dr.;Jr.,M.D.\r\n"
                        "TEL;VALUE=uri;TYPE=\"voice,cell\";PREF=1:tel:+1-555-555-0102\r\n"
                        "EMAIL;TYPE=work:js@example.org\r\n"
                        "ADR;TYPE=work;LABEL=\"100 Waters Edge\\nBaytown: LA\":;;100 Waters "
                        "Edge;Baytown;LA;30314;\r\n"
                        "PHOTO:data:image/png;base64,"
                        + png.toBase64() + "\r\n")
                << "Dr. John Philip Paul Stevenson Jr. M.D." << "" << "" << "js@example.org"
                << QStringList {"+1-555-555-0102"} << ";;100 Waters Edge;Baytown;LA;30314;" << true;
        // Of two EMAIL lines the later one is taken. Escaped commas in ADR are unescaped, and the
        // row has no photo.
        QTest::newRow("3.0, webmail")
                << card("VERSION:3.0\r\n"
                        "FN:Anna Kowalska\r\n"
                        "N:Kowalska;Anna;;;\r\n"
                        "EMAIL;TYPE=INTERNET;TYPE=HOME:anna@example.pl\r\n"
                        "item1.EMAIL;TYPE=INTERNET:anna.k@work.example\r\n"
                        "item1.X-ABLabel:Work\r\n"
                        "TEL;TYPE=CELL:+48 600 100 200\r\n"
                        "item2.TEL:+48 22 100 20 30\r\n"
                        "item2.X-ABLabel:Office\r\n"
                        "item3.ADR:;;ul. Dluga 5\\, m. 2;Warszawa;;00-001;PL\r\n"
                        "NOTE:Met at a fair\\, 2019\\nCall again\r\n"
                        "CATEGORIES:myContacts\r\n")
                << "Anna Kowalska" << "" << "" << "anna.k@work.example"
                << QStringList {"+48 600 100 200", "+48 22 100 20 30"}
                << ";;ul. Dluga 5, m. 2;Warszawa;;00-001;PL" << false;
    }
    void realStyleCards()
    {
        QFETCH(QByteArray, vcard);
        QFETCH(QString, name);
        QFETCH(QString, organisation);
        QFETCH(QString, title);
        QFETCH(QString, email);
        QFETCH(QStringList, phones);
        QFETCH(QString, address);
        QFETCH(bool, photo);
        // A second card is appended to prove the first one does not swallow it.
        const QList<VCard> cards = parseVCards(vcard + card("VERSION:3.0\r\nFN:Next\r\n"));
        QCOMPARE(cards.size(), 2);
        QCOMPARE(contactCardFromVCard(cards.at(1)).name, "Next");
        const ContactCard c = contactCardFromVCard(cards.at(0));
        QCOMPARE(c.name, name);
        QCOMPARE(c.organisation, organisation);
        QCOMPARE(c.title, title);
        QCOMPARE(c.email, email);
        QCOMPARE(c.phones, phones);
        QCOMPARE(c.address, address);
        // The photo is compared only by whether it decodes as PNG.
        QCOMPARE(!QImage::fromData(c.photo, "PNG").isNull(), photo);
    }

    void textEscapes()
    {
        QCOMPARE(unescapeVCardText("a\\,b\\;c\\\\d\\ne\\Nf\\:g"), "a,b;c\\d\ne\nf:g");
        // Unknown escapes and a backslash at the end stay as written.
        QCOMPARE(unescapeVCardText("C:\\temp\\"), "C:\\temp\\");
        // The escaped backslash is read first, so the n after it stays a plain letter.
        QCOMPARE(unescapeVCardText("\\\\n"), "\\n");
        // splitVCardText leaves escapes in place and keeps the trailing empty fields, unlike
        // splitVCardValue.
        QCOMPARE(splitVCardText("a\\;b;c;;", u';'), (QStringList {"a\\;b", "c", "", ""}));
        // Everything up to and including the first dot is cut from the name.
        QCOMPARE(vCardBaseName("item1.EMAIL"), "EMAIL");
        QCOMPARE(vCardBaseName("TEL"), "TEL");
    }

    void cardLines_data()
    {
        QTest::addColumn<QByteArray>("vcard");
        QTest::addColumn<QStringList>("lines");
        // Formatted with the system locale so the expected text matches the machine's short date
        // format.
        const QString birthday
                = QLocale::system().toString(QDate(1980, 1, 15), QLocale::ShortFormat);
        // Each line: "label|value|s(ingle line) or w(rapped)|pixel size|a(dvance) or -".
        QTest::newRow("name and one phone") << card("FN:Ann\r\nTEL:123\r\n")
                                            << QStringList {"Ann||s|12|a", "Phone:|123|s|11|a"};
        // Six phones, but only the first four get lines.
        QTest::newRow("at most four phones")
                << card("FN:A\r\nTEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nTEL:5\r\nTEL:6\r\n")
                << QStringList {"A||s|12|a", "Phone:|1|s|11|a", "Phone:|2|s|11|a",
                                "Phone:|3|s|11|a", "Phone:|4|s|11|a"};
        // Title and organisation share one label line joined by a blank, with an empty value.
        QTest::newRow("title and organisation") << card("FN:A\r\nTITLE:Boss\r\nORG:Acme\r\n")
                                                << QStringList {"A||s|12|a", "Boss Acme||s|11|a"};
        QTest::newRow("organisation alone")
                << card("FN:A\r\nORG:Acme\r\n") << QStringList {"A||s|12|a", "Acme||s|11|a"};
        // Blanks around the title are trimmed.
        QTest::newRow("title alone")
                << card("FN:A\r\nTITLE: Boss \r\n") << QStringList {"A||s|12|a", "Boss||s|11|a"};
        QTest::newRow("birthday forms")
                << card("FN:A\r\nBDAY:1980-01-15\r\n")
                << QStringList {"A||s|12|a", "Birthday:|" + birthday + "|w|11|a"};
        // A date-time and the basic form both give the same date as the extended form.
        QTest::newRow("birthday date-time")
                << card("FN:A\r\nBDAY:1980-01-15T10:00:00Z\r\n")
                << QStringList {"A||s|12|a", "Birthday:|" + birthday + "|w|11|a"};
        QTest::newRow("birthday basic form")
                << card("FN:A\r\nBDAY:19800115\r\n")
                << QStringList {"A||s|12|a", "Birthday:|" + birthday + "|w|11|a"};
        // A BDAY that is not a date still gets its line, with an empty value.
        QTest::newRow("birthday not a date") << card("FN:A\r\nBDAY:sometime\r\n")
                                             << QStringList {"A||s|12|a", "Birthday:||w|11|a"};
        // Lines come in a fixed order whatever the input order is. The address is wrapped and is
        // the only line without advance.
        QTest::newRow("every line, address last")
                << card("ADR:;;Main St\r\nEMAIL:a@b.c\r\nTEL:1\r\nFN:A\r\n")
                << QStringList {"A||s|12|a", "Phone:|1|s|11|a", "E-Mail:|a@b.c|s|11|a",
                                "Address:|;;Main St|w|11|-"};
        QTest::newRow("no name") << card("TEL:1\r\n")
                                 << QStringList {"||s|12|a", "Phone:|1|s|11|a"};
        // The phone of the agent's embedded card does not appear in the outer card's lines.
        QTest::newRow("phones after an agent's card")
                << card("VERSION:2.1\r\nFN:Boss\r\nAGENT:\r\n"
                        + card("VERSION:2.1\r\nFN:Aide\r\nTEL:2\r\n")
                        + "TEL:1\r\nEMAIL:boss@example.com\r\n")
                << QStringList {"Boss||s|12|a", "Phone:|1|s|11|a",
                                "E-Mail:|boss@example.com|s|11|a"};
    }
    void cardLines()
    {
        QFETCH(QByteArray, vcard);
        QFETCH(QStringList, lines);
        QStringList got;
        // Only the first parsed card is laid out; each line's five fields are joined with "|" to
        // match the rows.
        for (const ContactCardLine &l :
             contactCardLines(contactCardFromVCard(parseVCards(vcard).first())))
            got.append(QStringList {l.label, l.value, l.singleLine ? "s" : "w",
                                    QString::number(l.pixelSize), l.advance ? "a" : "-"}
                               .join(u'|'));
        QCOMPARE(got, lines);
    }

    // A vCard from a stranger may hold megabytes in one field. The card can
    // show a few dozen characters of a line; the painter must not be handed
    // (and lay out) the rest, and what the card shows stays the same.
    void hugeFieldDrawsWhatFits_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("unit"); // repeated to a megabyte
        // "word " gives blanks where the layout could break a long text.
        for (const char *field : {"name", "title", "phone", "email", "address"})
            QTest::newRow(field) << QString(field) << QString("word ");
        // Two UTF-16 units each, after one: the cut falls inside a pair.
        QTest::newRow("name of emoji") << QString("name") << QString(u"\U0001F600"_qs);
    }
    void hugeFieldDrawsWhatFits()
    {
        QFETCH(QString, field);
        QFETCH(QString, unit);
        // For "word " this is 209715 repeats plus "a", 1048576 units. For the emoji it is 524288
        // pairs plus "a", 1048577 units, and the leading "a" puts the unit at index 1023 at the
        // start of a pair.
        const QString huge = u'a' + unit.repeated((1 << 20) / unit.size());
        // Only the chosen field gets the huge text; name and phone keep short values, so exactly
        // one line should be cut.
        auto cardWith = [&](const QString &text) {
            ContactCard c;
            c.name = "Ann";
            c.phones = {"123"};
            if (field == "name")
                c.name = text;
            else if (field == "title")
                c.title = text;
            else if (field == "phone")
                c.phones = {text};
            else if (field == "email")
                c.email = text;
            else
                c.address = text;
            return c;
        };
        // A pair straddles the 1024 limit, so only 1023 units can be kept without splitting it.
        const qsizetype keep = unit.size() == 2 ? kMaxShown - 1 : kMaxShown;
        // One line as the card draws it, in the card's text column.
        auto drawn = [](const ContactCardLine &line) {
            QImage img(200, 90, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::white);
            QPainter p(&img);
            p.setPen(Qt::black);
            QFont font = QGuiApplication::font();
            font.setPixelSize(line.pixelSize);
            drawLabelValue(p, font, 53, 5, 137, line.label, line.value, line.singleLine);
            p.end();
            return img;
        };
        int cut = 0;
        for (const ContactCardLine &line : contactCardLines(cardWith(huge))) {
            // No label or value may exceed 1024 units, whichever field holds the huge text.
            QVERIFY2(line.label.size() <= kMaxShown && line.value.size() <= kMaxShown,
                     qPrintable(QString::number(qMax(line.label.size(), line.value.size()))));
            // Lines with no part of exactly the kept length are short fields, left alone.
            if (line.label.size() != keep && line.value.size() != keep)
                continue;
            ++cut;
            // The start of the field, not half a character of it, and the
            // line looks as it would with eight times the text.
            const QString &text = line.label.size() == keep ? line.label : line.value;
            QCOMPARE(text, huge.left(keep));
            ContactCardLine longer = line;
            (line.label.size() == keep ? longer.label : longer.value) = huge.left(8 * kMaxShown);
            QCOMPARE(drawn(line), drawn(longer));
        }
        // Exactly one line per field is cut.
        QCOMPARE(cut, 1);
    }

    void cardPicture()
    {
        ContactCard c;
        c.name = "Ann";
        c.phones = {"123"};
        // Fitting 10 x 20 into 47 x 47 scales by 2.35, giving 23.5 wide, stored as 23.
        c.photo = pngBytes(Qt::red, 10, 20); // scaled to 23 x 47
        const QImage img = drawContactCard(c);
        QCOMPARE(img.size(), QSize(200, 90));
        QCOMPARE(img.format(), QImage::Format_ARGB32_Premultiplied);
        // A one-pixel frame along the four edges.
        for (const QPoint pt : {QPoint(0, 45), QPoint(199, 45), QPoint(100, 0), QPoint(100, 89),
                                QPoint(0, 0), QPoint(199, 89)})
            QCOMPARE(QColor(img.pixel(pt)), kFrame);
        // Pixels just inside the frame and far from the photo and text are background.
        for (const QPoint pt : {QPoint(1, 60), QPoint(198, 45), QPoint(100, 88), QPoint(190, 80)})
            QCOMPARE(QColor(img.pixel(pt)), kBackground);
        // The photo from (5, 5), fitted into 47 x 47.
        QCOMPARE(QColor(img.pixel(5, 5)), QColor(Qt::red));
        // The photo covers x 5 to 27 and y 5 to 51, so this is its last pixel; the next two points
        // lie just right of it and just below it.
        QCOMPARE(QColor(img.pixel(27, 51)), QColor(Qt::red));
        QCOMPARE(QColor(img.pixel(28, 30)), kBackground);
        QCOMPARE(QColor(img.pixel(10, 52)), kBackground);
        // Some dark text in the column right of the photo.
        int dark = 0;
        // The text column starts at x 53, right of the 47-pixel photo; gray below 100 counts as
        // dark.
        for (int y = 5; y < 40; ++y)
            for (int x = 53; x < 190; ++x)
                dark += qGray(img.pixel(x, y)) < 100;
        QVERIFY(dark > 20);

        // A photo that is neither JPEG nor PNG gives the default picture.
        const QImage fallback = QImage(":res/contact.png")
                                        .scaled(47, 47, Qt::KeepAspectRatio, Qt::FastTransformation)
                                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QVERIFY(!fallback.isNull());
        // A non-image byte string and an empty photo must both fall back.
        for (const QByteArray &bad : {QByteArray("GIF89a not really"), QByteArray()}) {
            c.photo = bad;
            const QImage withDefault = drawContactCard(c);
            // The reference is only background plus the default picture at (5, 5), so it is
            // sampled only inside the photo area.
            QImage expected(200, 90, QImage::Format_ARGB32_Premultiplied);
            expected.fill(kBackground);
            QPainter p(&expected);
            p.drawImage(5, 5, fallback);
            p.end();
            for (const QPoint pt : {QPoint(30, 20), QPoint(10, 48), QPoint(40, 40)})
                QCOMPARE(QColor(withDefault.pixel(pt)), QColor(expected.pixel(pt)));
        }
    }

    void renderedFile()
    {
        const QString dir = env.makeDir("cards");
        const QString vcf = dir + "/ann.vcf";
        writeFile(vcf, card("FN:Ann\r\nTEL:123\r\n"));

        const QString path = renderContactCard(vcf);
        // The file name comes from the vCard's path, not its content, so a changed vCard at the
        // same path reuses the name.
        QCOMPARE(path, QDir(contactCardFolder()).absoluteFilePath(md5Hex(vcf) + ".jpg"));
        // In the user's own cache folder, not the shared temporary folder.
        QVERIFY(path.startsWith(env.home() + "/.cache/"));
        // The card folder must not be readable or writable by group or others.
        QCOMPARE(QFileInfo(contactCardFolder()).permissions()
                         & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup
                            | QFile::WriteGroup),
                 QFile::Permissions());
        QImageReader reader(path);
        // QImageReader checks the format from the bytes, not from the .jpg suffix.
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        const QImage img = reader.read();
        QCOMPARE(img.size(), QSize(200, 90));
        // JPEG is lossy, so the background is compared within 6 per channel.
        QVERIFY(near(img.pixel(150, 80), kBackground, 6));

        // Asked again for an unchanged vCard: the same file, not drawn again.
        writeFile(path, "kept");
        setModified(path, QFileInfo(vcf).lastModified());
        QCOMPARE(renderContactCard(vcf), path);
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
        kept.close();

        // A vCard newer than its picture is drawn again.
        setModified(path, QDateTime::currentDateTime().addSecs(-100));
        writeFile(vcf, card("FN:Bob\r\n"));
        QCOMPARE(renderContactCard(vcf), path);
        QCOMPARE(QImageReader(path).size(), QSize(200, 90));

        // Nothing to draw.
        QCOMPARE(renderContactCard(dir + "/missing.vcf"), QString());
        // No BEGIN line means no card: no path is returned and no file is left behind.
        writeFile(dir + "/nocard.vcf", "FN:Ann\r\nTEL:1\r\n");
        QCOMPARE(renderContactCard(dir + "/nocard.vcf"), QString());
        QVERIFY(!QFile::exists(
                QDir(contactCardFolder()).absoluteFilePath(md5Hex(dir + "/nocard.vcf") + ".jpg")));
        writeFile(dir + "/empty.vcf", "");
        QCOMPARE(renderContactCard(dir + "/empty.vcf"), QString());
    }

    // The vCard at a path is replaced by another one: a store refreshed from
    // a phone that numbers its parts anew, a file copied with its own time.
    // Whatever the new file's time, its own card is shown, never the one
    // drawn from the file before.
    void replacedVCardGetsItsOwnCard_data()
    {
        // Negative values make the new file older than the old one, so a plain time comparison
        // would keep the stale picture.
        QTest::addColumn<int>("secondsLater"); // the new file's time against the old one's
        QTest::addColumn<bool>("byRename");
        QTest::addColumn<bool>("hasCard");
        QTest::newRow("rewritten, older") << -86400 << false << true;
        QTest::newRow("rewritten, a second older") << -1 << false << true;
        QTest::newRow("moved in place, older") << -86400 << true << true;
        QTest::newRow("rewritten, newer") << 60 << false << true;
        QTest::newRow("rewritten without a card, older") << -86400 << false << false;
    }
    void replacedVCardGetsItsOwnCard()
    {
        QFETCH(int, secondsLater);
        QFETCH(bool, byRename);
        QFETCH(bool, hasCard);
        // A folder per row gives each row its own vCard path and so its own cache file.
        const QString dir = env.makeDir(QString("replaced-%1").arg(QTest::currentDataTag()));
        const QString vcf = dir + "/part-1.vcf";
        auto withPhoto = [](const QColor &colour) {
            return card("FN:Ann\r\nTEL:123\r\nPHOTO;ENCODING=b;TYPE=PNG:"
                        + pngBytes(colour, 40, 40).toBase64() + "\r\n");
        };
        writeFile(vcf, withPhoto(Qt::red));
        // An hour back, so the new file's time stays in the past whether it is a day older or a
        // minute newer.
        const QDateTime first = QDateTime::currentDateTime().addSecs(-3600);
        setModified(vcf, first);
        const QString path = renderContactCard(vcf);
        QVERIFY(!path.isEmpty());
        // (20, 20) lies inside the drawn photo; the tolerance is wide for JPEG.
        QVERIFY(near(QImage(path).pixel(20, 20), Qt::red, 40));

        const QByteArray next = hasCard ? withPhoto(Qt::blue) : QByteArray("FN:no card\r\n");
        // Removing and renaming puts a different file at the same path, not the old file
        // rewritten.
        if (byRename) {
            writeFile(dir + "/incoming", next);
            setModified(dir + "/incoming", first.addSecs(secondsLater));
            QVERIFY(QFile::remove(vcf));
            QVERIFY(QFile::rename(dir + "/incoming", vcf));
        } else {
            writeFile(vcf, next);
            setModified(vcf, first.addSecs(secondsLater));
        }
        const QString again = renderContactCard(vcf);
        // When the new file has no card, the picture drawn from the old one must be deleted as
        // well.
        if (!hasCard) {
            QCOMPARE(again, QString());
            QVERIFY(!QFileInfo::exists(path)); // nor left for anyone to show
            return;
        }
        // The path is the same because it depends only on the vCard's path.
        QCOMPARE(again, path);
        QVERIFY2(near(QImage(again).pixel(20, 20), Qt::blue, 40),
                 qPrintable(QColor(QImage(again).pixel(20, 20)).name()));
        // Asked again, the new card is kept, not drawn once more.
        writeFile(again, "kept");
        setModified(again, QFileInfo(vcf).lastModified());
        QCOMPARE(renderContactCard(vcf), path);
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
    }

    void unsavedCardGivesNoPath()
    {
        // The card folder cannot be made (a file holds its name): no path
        // is handed out for a picture that was never saved.
        const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
        // Points the cache at a fresh folder, so the contact-cards name below is the one the
        // renderer will try to create.
        qputenv("XDG_CACHE_HOME", env.makeDir("blocked-cache").toUtf8());
        const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
                                       .absoluteFilePath("contact-cards");
        // The parent is created and a plain file takes the folder's name, so making the folder
        // fails.
        QDir().mkpath(QFileInfo(folder).path());
        writeFile(folder, "not a folder");
        const QString vcf = env.makeDir("blocked") + "/ann.vcf";
        writeFile(vcf, card("FN:Ann\r\n"));
        const QString path = renderContactCard(vcf);
        // The variable is restored before the check, so a failing QCOMPARE cannot leave it changed
        // for later tests.
        qputenv("XDG_CACHE_HOME", savedCache);
        QCOMPARE(path, QString());
    }
};

// QTEST_MAIN provides main and an application object, which the font and painting tests need.
QTEST_MAIN(TestVCard)
#include "tst_vcard.moc"
