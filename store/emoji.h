#pragma once

#include <QBitArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <memory>

// Replaces one emoji given by its upper-case hexadecimal code point (E415,
// 203C, 1F604); userData is passed through unchanged.
using EmojiCallback = QString (*)(void *userData, const QString &hex);

// Finds the next match in source at or after from; returns false when there
// is none, else sets start and length.
using MatchFinder
        = bool (*)(const QString &source, qsizetype from, qsizetype *start, qsizetype *length);
// Gives the replacement of the match source.mid(start, length).
using MatchHandler = QString (*)(const QString &source, qsizetype start, qsizetype length,
                                 EmojiCallback callback, void *userData);

// The general replace loop: every match that finder reports is replaced by
// handler's result; text between matches is kept.
QString replaceMatches(const QString &source, MatchFinder finder, MatchHandler handler,
                       EmojiCallback callback, void *userData);

// The emoji of more than one code point that have one picture: a flag (two
// regional indicators), a symbol with the emoji selector U+FE0F, a keycap,
// a skin tone, a sequence joined by U+200D. They are the pictures of the
// emoji folder whose names join code points with "-" ("1F1E9-1F1EA.png"),
// each standing for the text of its code points.
class EmojiSequences
{
public:
    EmojiSequences() = default;
    // The sequences among the picture names given (without ".png"); names of
    // one code point and names that are no code points are left out.
    static EmojiSequences fromNames(const QStringList &names);
    // The sequences of the "HEX-HEX....png" pictures in folder.
    static EmojiSequences fromFolder(const QString &folder);

    // The set replaceEmoji and escapeMessageHtml use: the pictures of the
    // folder "emoji" beside the program, read at the first use.
    static std::shared_ptr<const EmojiSequences> installed();
    // Makes installed() read folder instead (an empty path: the folder
    // beside the program again); it is read again at its next use.
    static void setInstalledFolder(const QString &folder);

    // The number of code units of the longest sequence that starts at
    // text[pos], 0 when none does; its picture's name goes to *name.
    qsizetype matchAt(QStringView text, qsizetype pos, QString *name) const;
    qsizetype size() const { return m_names.size(); }

private:
    static quint32 prefixKey(char16_t first, char16_t second)
    {
        return quint32(first) << 16 | second;
    }

    QHash<QString, QString> m_names; // the sequence's text -> its picture's name
    // The lengths of the sequences that start with two given units, longest first.
    QHash<quint32, QVarLengthArray<qsizetype, 2>> m_lengths;
    QBitArray m_firstUnits; // the units a sequence starts with
};

// The text of an emoji's picture name: "1F1E9-1F1EA" gives the two regional
// indicators, "E415" the unit U+E415; a name that is no code point gives an
// empty text.
QString emojiTextOfName(const QString &hex);

// Every emoji of text replaced by callback's result. The sequences of
// EmojiSequences::installed() come first, each given to callback as its
// picture's name ("1F1E9-1F1EA"), longest first; in the text between them
// two passes: first the single code units of the old private-use range
// U+E000..U+E537 and a set of symbols; then, over the result, a high
// surrogate D83C or D83D with the code unit after it (whatever that unit
// is, as long as both are the text's own: a lead unit before a single-unit
// emoji stays as it is).
QString replaceEmoji(const QString &text, EmojiCallback callback, void *userData);

// True for the single code units that are shown as emoji pictures.
bool isSingleUnitEmoji(char16_t unit);

// "<img src=\"emoji/HEX.png\" alt=\"...\" />", the alt text being the emoji
// itself (emojiTextOfName); userData is not used.
QString emojiImgTag(void *userData, const QString &hex);
// "[EMOJI]" for every emoji, for plain-text outputs.
QString emojiPlaceholderText(void *userData, const QString &hex);

// Whether XML 1.0 allows the code point in a document.
bool isXmlChar(char32_t c);
// text without the code units XML 1.0 forbids: NUL and the other control
// characters but tab, LF and CR, lone surrogates, U+FFFE and U+FFFF.
QString withoutXmlForbidden(const QString &text);

// Message text to HTML: & < > escaped, CR LF and LF to "<br/>", emoji to
// pictures of the emoji folder, characters XML forbids dropped. Quotes are
// left as they are.
QString escapeMessageHtml(const QString &text);
