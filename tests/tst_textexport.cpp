/*
 * Tests the CSV, plain-text and HTML message exporters, and the CSV field quoting, against a store
 * built by hand. Fixture owns its messages through unique_ptrs and hands out raw pointers in a
 * MsgMessageList, whose order is what the tests index as m[0] to m[8]. exportAll drives an
 * exporter in the order the tests rely on: begin, one write per message, then end.
 * writeBeforeBegin shows that a write before begin writes nothing. The failure tests show that an
 * exporter dropped without end leaves an older file as it was, and that a failing write is
 * reported by end as a std::runtime_error.
 */
#include "jobs/exportmessagescsv.h"
#include "jobs/exportmessageshtml.h"
#include "jobs/exportmessagestxt.h"
#include "store/msgdataset.h"
#include "store/msgutil.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// A text of the code units given, NUL and lone surrogates included.
template<size_t N> QString units(const char16_t (&text)[N])
{
    // N counts the terminating NUL that the literal adds, so N - 1 keeps every unit written,
    // embedded NULs included, which a conversion from a C string would stop at.
    return QString::fromUtf16(text, qsizetype(N - 1));
}

// Added to a message's stored date to get Unix seconds; every expected date below is built with
// this same offset.
constexpr qint64 kIosEpoch = 978307200;

// A small store built by hand: three people, five conversations and a
// message of every kind the exporters treat differently.
struct Fixture
{
    // Ann and Cat have contact names and Bob has none, so Bob's rows show his number or an empty
    // person field.
    _MsgHandle ann, bob, cat;
    // The group's identifier is not a phone number and shows up in the person column; oddName and
    // longName reuse Bob's number but carry display names of their own.
    _MsgChat withAnn, withBob, group, empty, oddName, longName;
    _MsgAttachment image, vcard;
    // owned keeps the messages alive; messages holds the same pointers in the order add was
    // called.
    std::vector<std::unique_ptr<_MsgMessage>> owned;
    MsgMessageList messages;

    Fixture()
    {
        ann.ROWID = 1;
        ann.id = "+15550101";
        ann.contactName = "Ann";
        bob.ROWID = 2;
        bob.id = "+15550102";
        cat.ROWID = 3;
        cat.id = "cat@example.com";
        cat.contactName = "Cat";

        chat(withAnn, 1, "+15550101", {&ann});
        chat(withBob, 2, "+15550102", {&bob});
        chat(group, 3, "chat123456", {&ann, &cat});
        chat(empty, 4, "nobody", {});
        chat(oddName, 5, "+15550102", {&bob});
        oddName.display_name = "Line\r\nbreak";
        chat(longName, 6, "+15550102", {&bob});
        longName.display_name = QString(45, u'N');

        image.ROWID = 7;
        image.mime_type = "image/jpeg";
        vcard.ROWID = 9;
        vcard.mime_type = "text/x-vCard";

        add(&withAnn, &ann, 0, "Hello, \"Ann\"");
        add(&withAnn, nullptr, 1, "Line one\r\nLine two");
        add(&withBob, &bob, 0, "a\nb");
        // The expected exports show this text as Hi [EMOJI] followed by one tag per attachment,
        // the image before the vCard, although the vCard is inserted first.
        _MsgMessage *m = add(&group, &cat, 0, QString::fromUtf8("Hi \xF0\x9F\x98\x84\xEF\xBF\xBC"));
        m->attachments.insert("9", &vcard);
        m->attachments.insert("7", &image);
        m = add(&group, &cat, 0, QString());
        // An item of type 3 with no text is exported as a leave notice carrying a date, not as an
        // empty message.
        m->item_type = 3;
        // No chat and no sender: person and number stay empty, and the leading = earns the CSV
        // apostrophe.
        add(nullptr, nullptr, 0, "=HYPERLINK(\"http://x\")");
        // A chat with no handles, and a lone CR that CSV keeps inside quotes and the text listing
        // drops.
        add(&empty, nullptr, 1, "lone\rCR");
        add(&oddName, &bob, 0, "x");
        add(&longName, &bob, 1, "after");
    }

    static void chat(_MsgChat &c, qint64 rowid, const QString &identifier,
                     const QList<_MsgHandle *> &handles)
    {
        c.ROWID = rowid;
        c.chat_identifier = identifier;
        for (_MsgHandle *h : handles)
            c.handles.insert(QString::number(h->ROWID), h);
    }

    _MsgMessage *add(_MsgChat *chat, _MsgHandle *from, int fromMe, const QString &text)
    {
        auto m = std::make_unique<_MsgMessage>();
        // ROWID and orderKey follow insertion from 1. Dates step by 3661 s, one hour, one minute
        // and one second, so each row differs in every time field; index 3 gives 400000000 + 3 *
        // 3661 = 400010983.
        m->ROWID = qint64(owned.size()) + 1;
        m->orderKey = m->ROWID;
        m->date = 400000000 + int(owned.size()) * 3661;
        m->chat = chat;
        m->handle = from;
        m->is_from_me = fromMe;
        m->text = text;
        messages.append(m.get());
        owned.push_back(std::move(m));
        // Returns the stored pointer so a caller can set attachments or item_type after adding.
        return messages.last();
    }
};

// The date of a message as the CSV writes it (the tests run in UTC).
QString csvDate(const _MsgMessage *m)
{
    // UTC here, because the CSV writes dates in UTC; the text listing uses local time.
    return QDateTime::fromSecsSinceEpoch(kIosEpoch + m->date, Qt::UTC)
            .toString("yyyy-MM-dd hh:mm:ss");
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// begin opens the output, each write adds one message and end finishes the file; end is where
// write errors are thrown, as writeErrorIsReported shows.
template<typename Exporter> void exportAll(const QString &path, const MsgMessageList &messages)
{
    Exporter e(path);
    e.begin();
    for (_MsgMessage *m : messages)
        e.write(m);
    e.end();
}

} // namespace

class TestTextExport : public QObject
{
    Q_OBJECT
    TestEnv env;

private slots:
    void csvFields_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("plain") << "plain text"
                               << "plain text";
        // A field is quoted when it holds a comma, a quote, a CR or an LF, and the quotes inside
        // are doubled.
        QTest::newRow("comma") << "a,b"
                               << "\"a,b\"";
        QTest::newRow("quotes") << "say \"hi\""
                                << "\"say \"\"hi\"\"\"";
        QTest::newRow("line feed") << "a\nb"
                                   << "\"a\nb\"";
        QTest::newRow("CR LF") << "a\r\nb"
                               << "\"a\r\nb\"";
        QTest::newRow("lone CR") << "a\rb"
                                 << "\"a\rb\"";
        QTest::newRow("only a quote") << "\""
                                      << "\"\"\"\"";
        QTest::newRow("semicolon and tab inside") << "a;b\tc"
                                                  << "a;b\tc";
        // A leading =, @, -, tab or CR gets an apostrophe so that spreadsheets read the field as
        // text.
        QTest::newRow("formula") << "=1+2"
                                 << "'=1+2";
        QTest::newRow("formula with quotes") << "=HYPERLINK(\"http://x\",\"y\")"
                                             << "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        QTest::newRow("at sign") << "@SUM(A1)"
                                 << "'@SUM(A1)";
        QTest::newRow("minus") << "-2+3"
                               << "'-2+3";
        QTest::newRow("leading tab") << "\tx"
                                     << "'\tx";
        QTest::newRow("leading CR") << "\rx"
                                    << "\"'\rx\"";
        // A plus followed only by digits is left as a phone number; a plus with anything else, or
        // alone, is prefixed.
        QTest::newRow("phone number") << "+15550100"
                                      << "+15550100";
        QTest::newRow("spaced phone number") << "+1 555 0100"
                                             << "'+1 555 0100";
        QTest::newRow("plus alone") << "+"
                                    << "'+";
        QTest::newRow("e-mail") << "cat@example.com"
                                << "cat@example.com";
        QTest::newRow("emoji") << u"\U0001F604"_qs << u"\U0001F604"_qs;
        // Control characters that readers of text files choke on are dropped.
        QTest::newRow("NUL and other controls") << units(u"a\0b\x01" "c\x1F" "d\xFFFF")
                                                << "abcd";
        QTest::newRow("lone surrogate") << units(u"x\xD800y") << "xy";
        QTest::newRow("only a NUL") << units(u"\0") << "";
    }
    void csvFields()
    {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QCOMPARE(csvField(text), field);
    }

    void csvFile()
    {
        Fixture f;
        const QString path = env.makeDir("csv") + "/out.csv";
        exportAll<ExportMessagesCsv>(path, f.messages);
        const MsgMessageList &m = f.messages;
        // The leave notice carries its own date in kMessageDateFormat, also in UTC.
        const QString left = QDateTime::fromSecsSinceEpoch(kIosEpoch + m[4]->date, Qt::UTC)
                                     .toString(QString::fromLatin1(kMessageDateFormat));
        // Rows end in CRLF. An LF inside a text becomes CRLF within the quotes (m[2]), while a
        // lone CR stays as it is (m[6]). The group row shows the chat identifier in both the
        // person and the number column.
        const QString expected = "date,send,person,number,content\r\n" + csvDate(m[0])
                + ",0,Ann,+15550101,\"Hello, \"\"Ann\"\"\"\r\n" + csvDate(m[1])
                + ",1,Ann,+15550101,\"Line one\r\nLine two\"\r\n" + csvDate(m[2])
                + ",0,,+15550102,\"a\r\nb\"\r\n" + csvDate(m[3])
                + ",0,chat123456,chat123456,Hi [EMOJI] [IMAGE] [VCARD]\r\n" + csvDate(m[4])
                + ",0,chat123456,chat123456,\"Cat left the conversation.\r\n" + left + "\"\r\n"
                + csvDate(m[5]) + ",0,,,\"'=HYPERLINK(\"\"http://x\"\")\"\r\n" + csvDate(m[6])
                + ",1,,,\"lone\rCR\"\r\n" + csvDate(m[7]) + ",0,,+15550102,x\r\n" + csvDate(m[8])
                + ",1,,+15550102,after\r\n";
        QCOMPARE(QString::fromUtf8(readAll(path)), expected);
    }

    void txtFile()
    {
        Fixture f;
        const QString path = env.makeDir("txt") + "/out.txt";
        exportAll<ExportMessagesTxt>(path, f.messages);
        // Splitting on LF leaves the CR of each CRLF at the end of the line.
        const QList<QByteArray> lines = readAll(path).split('\n');
        // One header, nine messages, and an empty piece after the final line break.
        QCOMPARE(lines.size(), f.messages.size() + 2); // header, messages, empty rest
        // Column widths are 30, 6 and 40: "Date" plus 26 spaces, "Flag" plus two spaces, and
        // "Name" plus 36 spaces, the same widths the rows are padded to below.
        QCOMPARE(lines.first(),
                 "Date" + QByteArray(26, ' ') + "Flag  Name" + QByteArray(36, ' ') + "Message\r");
        QCOMPARE(lines.last(), QByteArray());

        const MsgMessageList &m = f.messages;
        const QString left = QDateTime::fromSecsSinceEpoch(kIosEpoch + m[4]->date, Qt::UTC)
                                     .toString(QString::fromLatin1(kMessageDateFormat));
        // is_from_me 0 gives From and 1 gives To; the leave notice has no flag.
        const QStringList flags {"From", "To", "From", "From", "", "From", "To", "From", "To"};
        // A one-to-one chat with Bob shows his number; a display name's CRLF becomes one space;
        // the 45-character name is longer than its column and is not cut.
        const QStringList names {"Ann",     "Ann",     "+15550102",  "Ann, Cat",       "Ann, Cat",
                                 "Unknown", "Unknown", "Line break", QString(45, u'N')};
        // Line breaks in a text become single spaces, while the lone CR is simply dropped.
        const QStringList texts {"Hello, \"Ann\"",
                                 "Line one Line two",
                                 "a b",
                                 "Hi [EMOJI] [IMAGE] [VCARD]",
                                 "Cat left the conversation. " + left,
                                 "=HYPERLINK(\"http://x\")",
                                 "loneCR",
                                 "x",
                                 "after"};
        for (int i = 0; i < m.size(); ++i) {
            // The text listing prints local time in the system locale's short format.
            const QString date = QLocale::system().toString(
                    QDateTime::fromSecsSinceEpoch(kIosEpoch + m[i]->date), QLocale::ShortFormat);
            const QString expected = date.leftJustified(30) + flags[i].leftJustified(6)
                    + names[i].leftJustified(40) + texts[i] + "\r";
            QCOMPARE(QString::fromUtf8(lines[i + 1]), expected);
        }
    }

    // A line of the text listing is one paragraph for every reader of the
    // file: a name that leaves a direction control open (an override, an
    // embedding, an isolate) would turn the message after it around. The
    // name's column closes what the name leaves open, in the order the
    // controls nest, and keeps its width as the name counts it.
    void txtNameKeepsItsDirectionToItself_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("field"); // the name column before its padding
        // PDF closes an override or an embedding, and PDI closes an isolate.
        const QString pdf(QChar(0x202C)), pdi(QChar(0x2069));
        QTest::newRow("no controls") << "Ann"
                                     << "Ann";
        QTest::newRow("right-to-left letters") << u"\u05D3\u05E0\u05D4"_qs
                                               << u"\u05D3\u05E0\u05D4"_qs;
        QTest::newRow("override left open") << u"Eve\u202E"_qs << u"Eve\u202E"_qs + pdf;
        QTest::newRow("embedding closed by the name") << u"a\u202Bb\u202Cc"_qs
                                                      << u"a\u202Bb\u202Cc"_qs;
        QTest::newRow("isolate left open") << u"a\u2067b"_qs << u"a\u2067b"_qs + pdi;
        // The closers come innermost first: RLE, opened last, gets PDF, then FSI gets PDI, then
        // LRO gets PDF.
        QTest::newRow("nested, all left open")
                << u"\u202D\u2068x\u202B"_qs << u"\u202D\u2068x\u202B"_qs + pdf + pdi + pdf;
        // The PDI closes the isolate and the override opened inside it, so nothing is appended.
        QTest::newRow("isolate closed with the override inside it")
                << u"\u2066\u202Ex\u2069y"_qs << u"\u2066\u202Ex\u2069y"_qs;
        QTest::newRow("stray closers, then an override")
                << u"\u202C\u2069\u202Ex"_qs << u"\u202C\u2069\u202Ex"_qs + pdf;
        QTest::newRow("a PDF does not close an isolate") << u"\u2068\u202C"_qs
                                                         << u"\u2068\u202C"_qs + pdi;
    }
    void txtNameKeepsItsDirectionToItself()
    {
        QFETCH(QString, name);
        QFETCH(QString, field);
        Fixture f;
        f.withAnn.display_name = name;
        _MsgMessage *m = f.messages.first();
        const QString path = env.makeDir("direction") + "/out.txt";
        exportAll<ExportMessagesTxt>(path, MsgMessageList {m});
        const QList<QByteArray> lines = readAll(path).split('\n');
        QCOMPARE(lines.size(), 3);
        const QString date = QLocale::system().toString(
                QDateTime::fromSecsSinceEpoch(kIosEpoch + m->date), QLocale::ShortFormat);
        // The padding follows the name's own length, so the appended closers do not push the
        // message column along; a name of 40 or more characters gets none.
        const QString padding(qMax<qsizetype>(0, 40 - name.size()), u' ');
        QCOMPARE(QString::fromUtf8(lines.at(1)),
                 date.leftJustified(30) + "From  " + field + padding + m->text + "\r");
    }

    void encodingAndReplace()
    {
        Fixture f;
        // Non-ASCII letters must reach the file as UTF-8, and the emoji as the [EMOJI]
        // placeholder.
        f.messages.first()->text = u"Grüße \U0001F604"_qs;
        const QString dir = env.makeDir("replace");
        for (const QString &name : {QString("a.csv"), QString("a.txt")}) {
            const QString path = dir + "/" + name;
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // An older file longer than the new export: no 'z' left over shows it was replaced,
            // not overwritten in place.
            old.write(QByteArray(5000, 'z'));
            old.close();
            MsgMessageList one {f.messages.first()};
            if (name.endsWith("csv"))
                exportAll<ExportMessagesCsv>(path, one);
            else
                exportAll<ExportMessagesTxt>(path, one);
            const QByteArray bytes = readAll(path);
            QVERIFY(!bytes.startsWith("\xEF\xBB\xBF")); // no byte-order mark
            QVERIFY(!bytes.contains('z'));
            QVERIFY(bytes.contains("Gr\xC3\xBC\xC3\x9F"
                                   "e [EMOJI]\r\n"));
            // A header line and one message line, each ending in CRLF.
            QCOMPARE(bytes.count('\n'), 2);
            QCOMPARE(bytes.count('\r'), 2);
        }
        // A NUL or another forbidden control in a text is not written.
        for (const QString &name : {QString("nul.csv"), QString("nul.txt")}) {
            f.messages.first()->text = units(u"a\0b\x07" "c");
            const QString path = dir + "/" + name;
            MsgMessageList one {f.messages.first()};
            if (name.endsWith("csv"))
                exportAll<ExportMessagesCsv>(path, one);
            else
                exportAll<ExportMessagesTxt>(path, one);
            const QByteArray bytes = readAll(path);
            QVERIFY(bytes.contains("abc\r\n"));
            QVERIFY(!bytes.contains('\0'));
            QVERIFY(!bytes.contains('\a'));
        }
        // Only the four exports remain; no temporary or hidden file is left beside them.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                 (QStringList {"a.csv", "a.txt", "nul.csv", "nul.txt"}));
    }

    void failures()
    {
        Fixture f;
        // A file that cannot be made: begin throws with the file's error.
        const QString missing = env.home() + "/no/such/folder/out.csv";
        ExportMessagesCsv csv(missing);
        try {
            csv.begin();
            QFAIL("begin did not throw");
        } catch (const std::runtime_error &e) {
            QVERIFY(qstrlen(e.what()) > 0);
        }
        QVERIFY(!QFile::exists(missing));

        // Deleted without end: the file that was there stays as it was.
        const QString dir = env.makeDir("kept");
        const QString path = dir + "/out.txt";
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older export");
        old.close();
        {
            // The exporter goes out of scope after the writes without end being called.
            auto e = std::make_unique<ExportMessagesTxt>(path);
            e->begin();
            for (_MsgMessage *m : f.messages)
                e->write(m);
        }
        QCOMPARE(readAll(path), QByteArray("older export"));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList {"out.txt"});
    }

    void writeErrorIsReported_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("olderFile");
        QTest::newRow("text, new file") << "txt" << false;
        QTest::newRow("text, older file kept") << "txt" << true;
        QTest::newRow("csv, new file") << "csv" << false;
        QTest::newRow("csv, older file kept") << "csv" << true;
        QTest::newRow("html page") << "html" << false;
    }
    void writeErrorIsReported()
    {
        // A disk that takes no more: the process may write at most 2000 bytes
        // to any file.
        QFETCH(QString, format);
        QFETCH(bool, olderFile);
        Fixture f;
        const QString dir = env.makeDir(QStringLiteral("full-%1-%2").arg(format).arg(olderFile));
        const QString path = dir + "/out." + format;
        if (olderFile) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older export");
        }
        // Limits every file this process writes to 2000 bytes until lift is called.
        FileSizeLimit limit(2000);
        QVERIFY(limit.active());
        QString error;
        {
            std::unique_ptr<AbsFormatExport<_MsgMessage>> e;
            if (format == "csv")
                e = std::make_unique<ExportMessagesCsv>(path);
            else if (format == "txt")
                e = std::make_unique<ExportMessagesTxt>(path);
            else
                e = std::make_unique<ExportMessagesHtml>(QDir(dir), "out.html");
            e->begin();
            // Two hundred rounds of nine messages is far more than 2000 bytes, so some write must
            // fail.
            for (int round = 0; round < 200; ++round)
                for (_MsgMessage *m : f.messages)
                    e->write(m);
            try {
                e->end();
            } catch (const std::runtime_error &x) {
                error = QString::fromUtf8(x.what());
            }
        }
        limit.lift();
        // The report names the file and what went wrong.
        QVERIFY(!error.isEmpty());
        QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
        QVERIFY2(!error.contains("Unknown error", Qt::CaseInsensitive), qPrintable(error));
        QVERIFY2(error.contains("failed"), qPrintable(error));
        if (olderFile) {
            QCOMPARE(readAll(path), QByteArray("older export"));
            // Only the older file is in the folder; the partial export left nothing else behind.
            QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList {path.section('/', -1)});
        } else {
            QVERIFY(!QFile::exists(path));
            // The page's half-written file is the export job's to remove.
            if (format != "html")
                QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList());
        }
    }

    void writeBeforeBegin()
    {
        Fixture f;
        const QString path = env.makeDir("early") + "/out.csv";
        ExportMessagesCsv e(path);
        // Nothing is open yet, so nothing is written, and end then creates no file.
        e.write(f.messages.first()); // nothing open: nothing happens
        e.end();
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_MAIN(TestTextExport)
#include "tst_textexport.moc"
