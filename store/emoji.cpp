#include "store/emoji.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>

#include <algorithm>
#include <iterator>

namespace {

// The symbols outside the private-use range that are shown as pictures.
constexpr char16_t kSymbolUnits[]
        = {0x203C, 0x2049, 0x2139, 0x2194, 0x2195, 0x21A9, 0x21AA, 0x231A, 0x231B, 0x23EB, 0x23EC,
           0x23F0, 0x23F3, 0x24C2, 0x25AA, 0x25AB, 0x25FB, 0x25FC, 0x25FD, 0x25FE, 0x2611, 0x267B,
           0x2693, 0x26AA, 0x26AB, 0x26C5, 0x26D4, 0x2705, 0x2709, 0x270F, 0x2712, 0x2714, 0x2744,
           0x2747, 0x274E, 0x2795, 0x2796, 0x2797, 0x27B0, 0x2934, 0x2935, 0x2B1B, 0x2B1C, 0x3030};
static_assert(std::is_sorted(std::begin(kSymbolUnits), std::end(kSymbolUnits)));
static_assert(kSymbolUnits[0] < 0xD83C && kSymbolUnits[0] < 0xE000);

QString hexUpper(quint32 value)
{
    return QString::number(value, 16).toUpper();
}

bool findSingleUnit(const QString &source, qsizetype from, qsizetype *start, qsizetype *length)
{
    for (qsizetype i = from; i < source.size(); ++i) {
        if (isSingleUnitEmoji(source.at(i).unicode())) {
            *start = i;
            *length = 1;
            return true;
        }
    }
    return false;
}

QString replaceSingleUnit(const QString &source, qsizetype start, qsizetype, EmojiCallback callback,
                          void *userData)
{
    return callback(userData, hexUpper(source.at(start).unicode()));
}

QString replacePair(const QString &source, qsizetype start, qsizetype, EmojiCallback callback,
                    void *userData)
{
    // Each difference is taken modulo 65536, so a pair whose second unit is
    // no low surrogate still gives a number and both units are consumed.
    const quint32 hi = quint16(source.at(start).unicode() - 0xD800);
    const quint32 lo = quint16(source.at(start + 1).unicode() - 0xDC00);
    return callback(userData, hexUpper(hi * 1024 + lo + 0x10000));
}

// The two passes over a text without sequences.
QString replaceUnitsAndPairs(const QString &text, EmojiCallback callback, void *userData)
{
    // Every unit either pass looks for lies at or above the first symbol
    // (the private-use range and the lead surrogates D83C, D83D included):
    // most texts hold none and come back as the two passes would give them
    // (an empty text as a null one).
    const char16_t lowest = kSymbolUnits[0];
    if (std::none_of(text.cbegin(), text.cend(),
                     [lowest](QChar c) { return c.unicode() >= lowest; }))
        return text.isEmpty() ? QString() : text;
    // First pass, the single units. What they turn into is no part of the
    // text the second pass looks for pairs in: a lead unit before one of
    // them would take the first character of its replacement instead (and
    // "[EMOJI]" would come out as "[EMOJI]EMOJI]"). The places of the
    // text's own units in the result are kept as runs.
    struct Run
    {
        qsizetype from, to; // [from, to) of first, copied from the text
    };
    QVarLengthArray<Run, 8> own;
    QString first;
    first.reserve(text.size());
    qsizetype pos = 0;
    qsizetype start = 0;
    qsizetype length = 0;
    while (findSingleUnit(text, pos, &start, &length)) {
        own.append({first.size(), first.size() + (start - pos)});
        first += QStringView(text).mid(pos, start - pos);
        first += replaceSingleUnit(text, start, length, callback, userData);
        pos = start + length;
    }
    own.append({first.size(), first.size() + (text.size() - pos)});
    first += QStringView(text).mid(pos);

    // Second pass, over the result: a lead unit D83C or D83D with the unit
    // after it, both of the text's own units.
    QString result;
    result.reserve(first.size());
    for (const Run &run : own) {
        qsizetype done = run.from;
        for (qsizetype i = run.from; i + 1 < run.to; ++i) {
            const char16_t u = first.at(i).unicode();
            if (u != 0xD83C && u != 0xD83D)
                continue;
            result += QStringView(first).mid(done, i - done);
            result += replacePair(first, i, 2, callback, userData);
            done = i + 2;
            ++i;
        }
        result += QStringView(first).mid(done, run.to - done);
        // The replacement after the run, as it is.
        const Run *next = &run + 1;
        const qsizetype end = next < own.end() ? next->from : first.size();
        result += QStringView(first).mid(run.to, end - run.to);
    }
    return result;
}

// Whether the unit at i is the lead of a pair that the pair rule takes whole:
// D83C or D83D before any unit that is no single-unit emoji.
bool takesPair(QStringView text, qsizetype i)
{
    const char16_t u = text.at(i).unicode();
    return (u == 0xD83C || u == 0xD83D) && i + 1 < text.size()
            && !isSingleUnitEmoji(text.at(i + 1).unicode());
}

// Whether a regional indicator (U+1F1E6..U+1F1FF, the pair D83C DDE6..DDFF)
// starts at i.
bool regionalIndicatorAt(QStringView text, qsizetype i)
{
    return i + 1 < text.size() && text.at(i).unicode() == 0xD83C
            && text.at(i + 1).unicode() >= 0xDDE6 && text.at(i + 1).unicode() <= 0xDDFF;
}

// Regional indicators make flags two by two from the start of their run:
// when the two at i have no picture together, neither may pair with the
// one after. The units the two take (4), else 0.
qsizetype unpairedIndicators(QStringView text, qsizetype i)
{
    return regionalIndicatorAt(text, i) && regionalIndicatorAt(text, i + 2) ? 4 : 0;
}

// The code points of a picture's name ("1F1E9-1F1EA"), or none when a part
// is no code point.
QList<char32_t> codePointsOfName(const QString &name)
{
    QList<char32_t> points;
    for (const QStringView part : QStringView(name).split(u'-')) {
        bool ok = false;
        const uint c = part.size() <= 6 ? part.toUInt(&ok, 16) : 0;
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return {};
        points.append(char32_t(c));
    }
    return points;
}

struct InstalledSequences
{
    QMutex mutex;
    QString folder; // empty: beside the program
    std::shared_ptr<const EmojiSequences> sequences;
};

InstalledSequences &installedSequences()
{
    static InstalledSequences installed;
    return installed;
}

} // namespace

EmojiSequences EmojiSequences::fromNames(const QStringList &names)
{
    EmojiSequences set;
    set.m_firstUnits.resize(0x10000);
    for (const QString &name : names) {
        const QList<char32_t> points = codePointsOfName(name);
        if (points.size() < 2)
            continue;
        const QString text = QString::fromUcs4(points.constData(), points.size());
        if (set.m_names.contains(text))
            continue;
        set.m_names.insert(text, name);
        set.m_firstUnits.setBit(text.at(0).unicode());
        auto &lengths = set.m_lengths[prefixKey(text.at(0).unicode(), text.at(1).unicode())];
        if (!lengths.contains(text.size())) {
            lengths.append(text.size());
            std::sort(lengths.begin(), lengths.end(), std::greater<>());
        }
    }
    return set;
}

EmojiSequences EmojiSequences::fromFolder(const QString &folder)
{
    QStringList names = QDir(folder).entryList({QStringLiteral("*-*.png")}, QDir::Files);
    for (QString &n : names)
        n.chop(4);
    return fromNames(names);
}

std::shared_ptr<const EmojiSequences> EmojiSequences::installed()
{
    InstalledSequences &in = installedSequences();
    QMutexLocker lock(&in.mutex);
    if (!in.sequences) {
        if (in.folder.isEmpty() && !QCoreApplication::instance())
            return std::make_shared<const EmojiSequences>();
        const QString folder = in.folder.isEmpty()
                ? QCoreApplication::applicationDirPath() + QStringLiteral("/emoji")
                : in.folder;
        in.sequences = std::make_shared<const EmojiSequences>(fromFolder(folder));
    }
    return in.sequences;
}

void EmojiSequences::setInstalledFolder(const QString &folder)
{
    InstalledSequences &in = installedSequences();
    QMutexLocker lock(&in.mutex);
    in.folder = folder;
    in.sequences.reset();
}

qsizetype EmojiSequences::matchAt(QStringView text, qsizetype pos, QString *name) const
{
    if (m_names.isEmpty() || pos + 1 >= text.size()
        || !m_firstUnits.testBit(text.at(pos).unicode()))
        return 0;
    const auto lengths
            = m_lengths.constFind(prefixKey(text.at(pos).unicode(), text.at(pos + 1).unicode()));
    if (lengths == m_lengths.constEnd())
        return 0;
    for (const qsizetype length : *lengths) {
        if (pos + length > text.size())
            continue;
        const auto found = m_names.constFind(text.mid(pos, length).toString());
        if (found != m_names.constEnd()) {
            if (name)
                *name = found.value();
            return length;
        }
    }
    return 0;
}

QString emojiTextOfName(const QString &hex)
{
    const QList<char32_t> points = codePointsOfName(hex);
    return QString::fromUcs4(points.constData(), points.size());
}

bool isSingleUnitEmoji(char16_t unit)
{
    if (unit >= 0xE000 && unit <= 0xE537)
        return true;
    return std::binary_search(std::begin(kSymbolUnits), std::end(kSymbolUnits), unit);
}

QString replaceMatches(const QString &source, MatchFinder finder, MatchHandler handler,
                       EmojiCallback callback, void *userData)
{
    QString result;
    qsizetype pos = 0;
    qsizetype start = 0;
    qsizetype length = 0;
    while (finder(source, pos, &start, &length)) {
        result += QStringView(source).mid(pos, start - pos);
        result += handler(source, start, length, callback, userData);
        pos = start + length;
    }
    result += QStringView(source).mid(pos);
    return result;
}

QString replaceEmoji(const QString &text, EmojiCallback callback, void *userData)
{
    // The sequences are found first, walking the text as escapeMessageHtml
    // does; the text between them goes through the two passes.
    const auto sequences = EmojiSequences::installed();
    if (sequences->size() == 0)
        return replaceUnitsAndPairs(text, callback, userData);
    QString result;
    qsizetype done = 0;
    QString name;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = sequences->matchAt(text, i, &name);
        if (length > 0) {
            result += replaceUnitsAndPairs(text.mid(done, i - done), callback, userData);
            result += callback(userData, name);
            i += length;
            done = i;
        } else if (const qsizetype skip = unpairedIndicators(text, i)) {
            i += skip;
        } else {
            i += takesPair(text, i) ? 2 : 1;
        }
    }
    if (done == 0)
        return replaceUnitsAndPairs(text, callback, userData);
    result += replaceUnitsAndPairs(text.mid(done), callback, userData);
    return result;
}

QString emojiImgTag(void *, const QString &hex)
{
    return QStringLiteral("<img src=\"emoji/%1.png\" alt=\"%2\" />")
            .arg(hex, emojiTextOfName(hex).toHtmlEscaped());
}

QString emojiPlaceholderText(void *, const QString &)
{
    return QStringLiteral("[EMOJI]");
}

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
            || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

QString withoutXmlForbidden(const QString &text)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Most texts hold nothing to remove: they are returned as they are.
    for (; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(u) || !isXmlChar(u))
            break;
    }
    if (i == n)
        return text;
    QString out;
    out.reserve(n);
    out += QStringView(text).left(i);
    for (; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            out += text.at(i);
            out += text.at(++i);
            continue;
        }
        if (!QChar::isSurrogate(u) && isXmlChar(u))
            out += text.at(i);
    }
    return out;
}

QString escapeMessageHtml(const QString &text)
{
    // One walk over the message's own units, so that an emoji's broken pair
    // takes the unit the message holds there, never a character of the
    // markup written for the units before it ("&lt;", "<br/>", a picture).
    // A lead unit D83C or D83D takes whatever follows it, as replaceEmoji
    // does, but a single-unit emoji after it keeps its own picture. What is
    // left that XML cannot hold (NUL and the other control characters, lone
    // surrogates, U+FFFE, U+FFFF) is dropped, so that the page stays
    // well-formed.
    // An emoji of several code points that has a picture of its own (a
    // flag, a symbol with the emoji selector) is one picture, the longest
    // sequence first.
    const auto sequences = EmojiSequences::installed();
    const bool anySequences = sequences->size() > 0;
    QString name;
    const qsizetype n = text.size();
    QString out;
    out.reserve(n + n / 8);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (anySequences) {
            if (const qsizetype length = sequences->matchAt(text, i, &name)) {
                out += emojiImgTag(nullptr, name);
                i += length - 1;
                continue;
            }
        }
        if (anySequences && unpairedIndicators(text, i)) {
            out += replacePair(text, i, 2, emojiImgTag, nullptr);
            out += replacePair(text, i + 2, 2, emojiImgTag, nullptr);
            i += 3;
            continue;
        }
        if (u >= kSymbolUnits[0] && isSingleUnitEmoji(u)) {
            out += emojiImgTag(nullptr, hexUpper(u));
            continue;
        }
        if (takesPair(text, i)) {
            out += replacePair(text, i, 2, emojiImgTag, nullptr);
            ++i;
            continue;
        }
        switch (u) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '\r':
            if (i + 1 < n && text.at(i + 1) == u'\n') {
                out += QLatin1String("<br/>");
                ++i;
            } else {
                out += QChar(u);
            }
            break;
        case '\n':
            out += QLatin1String("<br/>");
            break;
        default:
            out += QChar(u);
        }
    }
    return withoutXmlForbidden(out);
}
