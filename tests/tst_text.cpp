#include "store/emoji.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Records every hex the finder reports, and marks the replacement.
QString recordHex(void *userData, const QString &hex)
{
    static_cast<QStringList *>(userData)->append(hex);
    return QStringLiteral("{%1}").arg(hex);
}

} // namespace

class TestText : public QObject
{
    Q_OBJECT
    QTemporaryDir m_emoji;

private slots:
    // The emoji sequences in use are those of a small folder of pictures.
    void initTestCase()
    {
        QVERIFY(m_emoji.isValid());
        for (const char *name :
             {"1F1E9-1F1EA", "1F1E6-1F1E9", "263A-FE0F", "0023-FE0F-20E3", "1F468-200D-1F469",
              "1F468-200D-1F469-200D-1F467", "1F44D-1F3FD", "1F604", "2714"}) {
            QFile f(m_emoji.filePath(QString::fromLatin1(name) + ".png"));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        EmojiSequences::setInstalledFolder(m_emoji.path());
        QCOMPARE(EmojiSequences::installed()->size(), 7);
    }
    void cleanupTestCase() { EmojiSequences::setInstalledFolder(QString()); }

    void emojiMarkup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("plain text unchanged") << "Hello, world"
                                              << "Hello, world" << QStringList();
        QTest::newRow("private use unit")
                << QString("a\uE415b") << "a{E415}b" << QStringList {"E415"};
        QTest::newRow("range ends")
                << QString("\uE000\uE537\uE538\uE600") << QString("{E000}{E537}\uE538\uE600")
                << QStringList {"E000", "E537"};
        QTest::newRow("symbols") << QString("\u203C\u2714\u3030\u2713")
                                 << QString("{203C}{2714}{3030}\u2713")
                                 << QStringList {"203C", "2714", "3030"};
        QTest::newRow("surrogate pair")
                << QString("x\U0001F604y") << "x{1F604}y" << QStringList {"1F604"};
        // Two regional indicators without a flag picture stay two pictures.
        QTest::newRow("D83C pair") << QString("\U0001F1E9\U0001F1E9") << "{1F1E9}{1F1E9}"
                                   << QStringList {"1F1E9", "1F1E9"};
        // A sequence that has a picture of its own is one emoji, the
        // longest first; the rest of the text as before.
        QTest::newRow("flag") << QString("a\U0001F1E9\U0001F1EAb") << "a{1F1E9-1F1EA}b"
                              << QStringList {"1F1E9-1F1EA"};
        QTest::newRow("flag and a lone indicator")
                << QString("\U0001F1E9\U0001F1EA\U0001F1EB") << "{1F1E9-1F1EA}{1F1EB}"
                << QStringList {"1F1E9-1F1EA", "1F1EB"};
        // Indicators pair from the start of their run: two without a flag
        // of their own never lend the second one to the next (A A D E is
        // not A, the flag AD, E).
        QTest::newRow("indicators without a flag before a flag")
                << QString("\U0001F1E6\U0001F1E6\U0001F1E9\U0001F1EA")
                << "{1F1E6}{1F1E6}{1F1E9-1F1EA}" << QStringList {"1F1E6", "1F1E6", "1F1E9-1F1EA"};
        QTest::newRow("odd run pairs from its start")
                << QString("x\U0001F1E6\U0001F1E9\U0001F1EA\U0001F1E6\U0001F1E9")
                << "x{1F1E6-1F1E9}{1F1EA}{1F1E6}{1F1E9}"
                << QStringList {"1F1E6-1F1E9", "1F1EA", "1F1E6", "1F1E9"};
        QTest::newRow("run broken by a letter starts again")
                << QString("\U0001F1E6\U0001F1E6a\U0001F1E6\U0001F1E9")
                << "{1F1E6}{1F1E6}a{1F1E6-1F1E9}" << QStringList {"1F1E6", "1F1E6", "1F1E6-1F1E9"};
        QTest::newRow("symbol with the emoji selector")
                << QString("\u263A\uFE0F \u263A") << QString("{263A-FE0F} \u263A")
                << QStringList {"263A-FE0F"};
        QTest::newRow("keycap, digits alone untouched")
                << QString("#\uFE0F\u20E3 12#") << QString("{0023-FE0F-20E3} 12#")
                << QStringList {"0023-FE0F-20E3"};
        QTest::newRow("skin tone")
                << QString("\U0001F44D\U0001F3FD\U0001F44D\U0001F3FB")
                << "{1F44D-1F3FD}{1F44D}{1F3FB}" << QStringList {"1F44D-1F3FD", "1F44D", "1F3FB"};
        QTest::newRow("longest sequence first")
                << QString("\U0001F468\u200D\U0001F469\u200D\U0001F467")
                << "{1F468-200D-1F469-200D-1F467}" << QStringList {"1F468-200D-1F469-200D-1F467"};
        QTest::newRow("shorter sequence when the longer one is not there")
                << QString("\U0001F468\u200D\U0001F469\u200D\U0001F466")
                << QString("{1F468-200D-1F469}\u200D{1F466}")
                << QStringList {"1F468-200D-1F469", "1F466"};
        QTest::newRow("sequence after symbols")
                << QString("\u2714\U0001F604\U0001F1E9\U0001F1EA\u2714")
                << "{2714}{1F604}{1F1E9-1F1EA}{2714}"
                << QStringList {"2714", "1F604", "1F1E9-1F1EA", "2714"};
        QTest::newRow("other high surrogate left alone")
                << QString("\U0001F916") << QString("\U0001F916") << QStringList();
        QTest::newRow("lone high surrogate at end")
                << QString("ab") + QChar(0xD83D) << QString("ab") + QChar(0xD83D) << QStringList();
        // A high surrogate takes whatever unit follows it.
        QTest::newRow("high surrogate before a letter") << QString(QChar(0xD83D)) + "A!"
                                                        << "{21841}!" << QStringList {"21841"};
        QTest::newRow("lone low surrogate")
                << QString(QChar(0xDE04)) + "z" << QString(QChar(0xDE04)) + "z" << QStringList();
        // A lead unit before a single-unit emoji pairs with neither that
        // unit nor the first character of what it turned into: the emoji
        // keeps its own replacement, whole, and the lead stays as it was.
        QTest::newRow("high surrogate before a single-unit emoji")
                << QString(QChar(0xD83D)) + QChar(0x203C) + "!"
                << QString(QChar(0xD83D)) + "{203C}!" << QStringList {"203C"};
        QTest::newRow("both leads before single-unit emoji")
                << QString(QChar(0xD83C)) + QChar(0xE415) + QChar(0xD83D) + QChar(0x2714)
                << QString(QChar(0xD83C)) + "{E415}" + QChar(0xD83D) + "{2714}"
                << QStringList {"E415", "2714"};
        QTest::newRow("broken pair still takes a plain unit after an emoji")
                << QString(QChar(0x203C)) + QChar(0xD83D) + "A"
                << "{203C}{21841}" << QStringList {"203C", "21841"};
        // The second pass runs over the result of the first.
        QTest::newRow("single units first")
                << QString("\U0001F604\u203C") << "{1F604}{203C}" << QStringList {"203C", "1F604"};
        // Texts of units below every emoji unit come back as they are.
        QTest::newRow("just below the first symbol")
                << QString("\u203B\u2000 caf\u00E9\t\r\n") << QString("\u203B\u2000 caf\u00E9\t\r\n")
                << QStringList();
        QTest::newRow("one emoji after a long plain run")
                << QString(500, u'a') + QChar(0x2714) << QString(500, u'a') + "{2714}"
                << QStringList {"2714"};
        QTest::newRow("other units at or above the first symbol")
                << QString("\u4E2D\uFFFD\u203D") << QString("\u4E2D\uFFFD\u203D") << QStringList();
    }
    void emojiMarkup()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(QStringList, found);
        QStringList seen;
        QCOMPARE(replaceEmoji(text, recordHex, &seen), expected);
        QCOMPARE(seen, found);
    }

    // An empty text comes back null, with or without emoji to look for.
    void emptyText()
    {
        QVERIFY(replaceEmoji(QString(""), emojiPlaceholderText, nullptr).isNull());
        QVERIFY(replaceEmoji(QString(), emojiPlaceholderText, nullptr).isNull());
    }

    void placeholder()
    {
        QCOMPARE(replaceEmoji(QString("see you \U0001F604"), emojiPlaceholderText, nullptr),
                 QString("see you [EMOJI]"));
        QCOMPARE(replaceEmoji(QString("\U0001F1E9\U0001F1EA!"), emojiPlaceholderText, nullptr),
                 QString("[EMOJI]!"));
        // A broken pair before a symbol: one placeholder for the symbol, not
        // one more made of the lead and the placeholder's first character.
        QCOMPARE(replaceEmoji(QString(QChar(0xD83D)) + QChar(0x203C) + " ok",
                              emojiPlaceholderText, nullptr),
                 QString(QChar(0xD83D)) + "[EMOJI] ok");
        // The picture's text is the emoji itself.
        QCOMPARE(emojiImgTag(nullptr, "1F604"),
                 QString("<img src=\"emoji/1F604.png\" alt=\"\U0001F604\" />"));
        QCOMPARE(emojiImgTag(nullptr, "1F1E9-1F1EA"),
                 QString("<img src=\"emoji/1F1E9-1F1EA.png\" alt=\"\U0001F1E9\U0001F1EA\" />"));
        QCOMPARE(emojiTextOfName("E415"), QString("\uE415"));
        QCOMPARE(emojiTextOfName("D800"), QString());
        QCOMPARE(emojiTextOfName("110000"), QString());
        QCOMPARE(emojiTextOfName("1F604-x"), QString());
    }

    // The build renders a picture beside the program for the emoji the
    // markup refers to.
    void picturesBesideTheProgram()
    {
        const QString bin = qEnvironmentVariable("PEL_TEST_BIN");
        if (bin.isEmpty())
            QSKIP("PEL_TEST_BIN not set");
        const QDir dir(bin + "/emoji");
        // The flag and the symbol with the emoji selector have one picture
        // each (the build renders the sequences of its emoji list).
        for (const char *hex : {"1F604", "1F1E9", "203C", "2714", "3030", "1F1E9-1F1EA",
                                "263A-FE0F", "0023-FE0F-20E3"}) {
            QImage picture(dir.filePath(QString::fromLatin1(hex) + ".png"));
            QVERIFY2(!picture.isNull(), hex);
            QCOMPARE(picture.size(), QSize(20, 20));
        }
        const EmojiSequences installed = EmojiSequences::fromFolder(dir.path());
        QVERIFY2(installed.size() > 500, qPrintable(QString::number(installed.size())));
        QString name;
        QCOMPARE(installed.matchAt(QString("\U0001F1E9\U0001F1EA"), 0, &name), 4);
        QCOMPARE(name, QString("1F1E9-1F1EA"));
    }

    void messageHtml_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("unchanged") << "Plain words, 'quoted' \"too\""
                                   << "Plain words, 'quoted' \"too\"";
        QTest::newRow("ampersand first") << "a & b &lt;"
                                         << "a &amp; b &amp;lt;";
        QTest::newRow("tags escaped") << "<script>x</script>"
                                      << "&lt;script&gt;x&lt;/script&gt;";
        QTest::newRow("line breaks") << "a\r\nb\nc\rd"
                                     << "a<br/>b<br/>c\rd";
        QTest::newRow("emoji pictures")
                << QString("\uE415 \U0001F604 \u203C")
                << QString("<img src=\"emoji/E415.png\" alt=\"\uE415\" /> "
                           "<img src=\"emoji/1F604.png\" alt=\"\U0001F604\" /> "
                           "<img src=\"emoji/203C.png\" alt=\"\u203C\" />");
        QTest::newRow("flag and symbol with the emoji selector")
                << QString("\U0001F1E9\U0001F1EA&\u263A\uFE0F<")
                << QString("<img src=\"emoji/1F1E9-1F1EA.png\" alt=\"\U0001F1E9\U0001F1EA\" />&amp;"
                           "<img src=\"emoji/263A-FE0F.png\" alt=\"\u263A\uFE0F\" />&lt;");
        QTest::newRow("indicators without a flag before a flag")
                << QString("\U0001F1E6\U0001F1E6\U0001F1E9\U0001F1EA")
                << QString("<img src=\"emoji/1F1E6.png\" alt=\"\U0001F1E6\" />"
                           "<img src=\"emoji/1F1E6.png\" alt=\"\U0001F1E6\" />"
                           "<img src=\"emoji/1F1E9-1F1EA.png\" alt=\"\U0001F1E9\U0001F1EA\" />");
        QTest::newRow("odd run of indicators")
                << QString("\U0001F1EA\U0001F1E6\U0001F1E9")
                << QString("<img src=\"emoji/1F1EA.png\" alt=\"\U0001F1EA\" />"
                           "<img src=\"emoji/1F1E6.png\" alt=\"\U0001F1E6\" />"
                           "<img src=\"emoji/1F1E9.png\" alt=\"\U0001F1E9\" />");
        QTest::newRow("escaped before the pictures")
                << QString("<\U0001F604>")
                << QString("&lt;<img src=\"emoji/1F604.png\" alt=\"\U0001F604\" />&gt;");
        // What XML forbids is dropped; a broken pair of an emoji's lead unit
        // still gives a picture, a lone surrogate elsewhere nothing.
        const char16_t forbidden[] = u"a\0b\x08" "c\xFFFF" "d\xDC00" "e\xD83D";
        QTest::newRow("characters XML forbids")
                << QString::fromUtf16(forbidden, std::size(forbidden) - 1) << "abcde";
        const char16_t broken[] = u"\xD83Dx\xD800";
        QTest::newRow("broken emoji pair")
                << QString::fromUtf16(broken, std::size(broken) - 1)
                << QString("<img src=\"emoji/21878.png\" alt=\"\U00021878\" />");
        // A broken pair takes the unit the message holds after it, never a
        // character of the markup that unit turns into.
        const char16_t beforeTag[] = u"\xD83D<b> & \xD83D&";
        QTest::newRow("broken pair before markup characters")
                << QString::fromUtf16(beforeTag, std::size(beforeTag) - 1)
                << QString("<img src=\"emoji/2183C.png\" alt=\"\U0002183C\" />b&gt; &amp; "
                           "<img src=\"emoji/21826.png\" alt=\"\U00021826\" />");
        const char16_t beforeBreak[] = u"a\xD83D\r\nb\xD83D\n\nc";
        QTest::newRow("broken pair before line breaks")
                << QString::fromUtf16(beforeBreak, std::size(beforeBreak) - 1)
                << QString("a<img src=\"emoji/2180D.png\" alt=\"\U0002180D\" /><br/>"
                           "b<img src=\"emoji/2180A.png\" alt=\"\U0002180A\" /><br/>c");
        const char16_t beforeSymbol[] = u"\xD83D\x203C\xD83C\xE415!";
        QTest::newRow("broken pair before a single-unit emoji")
                << QString::fromUtf16(beforeSymbol, std::size(beforeSymbol) - 1)
                << QString("<img src=\"emoji/203C.png\" alt=\"\u203C\" />"
                           "<img src=\"emoji/E415.png\" alt=\"\uE415\" />!");
        QTest::newRow("empty") << ""
                               << "";
    }
    void messageHtml()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(escapeMessageHtml(text), html);
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"
