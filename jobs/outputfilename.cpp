#include "jobs/outputfilename.h"

#include "store/datafolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {
// Longest file name written, in UTF-8 bytes (file systems allow 255).
constexpr int kMaxNameBytes = 200;

// Windows drops dots and blanks at the end of a name, so that the file
// would not be found under the name written.
void chopTrailingDotsAndBlanks(QString &name)
{
    while (!name.isEmpty() && (name.back() == QLatin1Char('.') || name.back().isSpace()))
        name.chop(1);
}

// Whether the character at code point u is left out of a file name: control
// characters (C0 and C1), halves of surrogate pairs without their other half,
// and the invisible format characters (the marks that turn text around,
// zero-width spaces, the byte-order mark, the soft hyphen), which make a name
// look empty or like another name. The joiners inside emoji and the tags of
// subdivision flags are kept.
bool isDropped(char32_t u)
{
    if (u == 0x200C || u == 0x200D || (u >= 0xE0020 && u <= 0xE007F))
        return false;
    switch (QChar::category(u)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
        return true;
    default:
        return false;
    }
}

QString withoutDroppedCharacters(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            const char32_t u = QChar::surrogateToUcs4(c, name.at(i + 1));
            if (!isDropped(u))
                out.append(c).append(name.at(i + 1));
            ++i;
        } else if (!isDropped(c.unicode())) {
            out.append(c);
        }
    }
    return out;
}

QString cleaned(const QString &raw)
{
    QString name = withoutDroppedCharacters(sanitizeFileName(raw));
    name = name.trimmed();
    while (!name.isEmpty() && name.front() == QLatin1Char('.'))
        name.remove(0, 1);
    chopTrailingDotsAndBlanks(name);
    name = name.trimmed();
    if (name.isEmpty())
        return name;
    if (isWindowsDeviceName(name))
        name.prepend(QLatin1Char('_'));
    // The cut may end the name in a dot or a blank again.
    name = shortenedFileName(name);
    chopTrailingDotsAndBlanks(name);
    return name;
}
} // namespace

bool isWindowsDeviceName(const QString &name)
{
    // Windows counts the superscript digits ¹ ² ³ as digits here, too.
    static const QRegularExpression device(
            QStringLiteral(
                    "^(con|prn|aux|nul|conin\\$|conout\\$|(com|lpt)[0-9\u00B9\u00B2\u00B3])$"),
            QRegularExpression::CaseInsensitiveOption);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return device.match((dot < 0 ? name : name.left(dot)).trimmed()).hasMatch();
}

QString shortenedFileName(const QString &name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString suffix = dot > 0 ? name.mid(dot) : QString();
    if (suffix.toUtf8().size() > kMaxNameBytes / 4)
        suffix.clear();
    QString base = dot > 0 && !suffix.isEmpty() ? name.left(dot) : name;
    while (!base.isEmpty() && (base + suffix).toUtf8().size() > kMaxNameBytes) {
        base.chop(1);
        if (!base.isEmpty() && base.back().isHighSurrogate())
            base.chop(1);
    }
    return base + suffix;
}

QString cleanOutputFileName(const QString &name)
{
    return cleaned(name);
}

QString safeOutputFileName(const QString &name, const QString &fallback)
{
    const QString out = cleaned(name);
    if (!out.isEmpty())
        return out;
    const QString other = cleaned(fallback);
    return other.isEmpty() ? QStringLiteral("file") : other;
}

bool isDirectlyInside(const QString &path, const QString &folder)
{
    const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return QFileInfo(p).fileName() != QLatin1String("..")
            && QDir::cleanPath(QFileInfo(p).absolutePath()) == dir && p != dir;
}

std::runtime_error writeFailure(const QString &path, const QString &reason)
{
    // A device that lost the cause of its error says "Unknown error"; what
    // is left to fail at this point is the disk.
    const QString unknown = QFile().errorString();
    const QString why = reason.isEmpty() || reason == unknown
            ? QStringLiteral("the disk may be full")
            : reason;
    return std::runtime_error(QStringLiteral("Writing %1 failed: %2.")
                                      .arg(QDir::toNativeSeparators(path), why)
                                      .toUtf8()
                                      .toStdString());
}

std::runtime_error openFailure(const QString &path, const QString &reason)
{
    return std::runtime_error(QStringLiteral("Cannot create %1: %2.")
                                      .arg(QDir::toNativeSeparators(path), reason)
                                      .toUtf8()
                                      .toStdString());
}

void throwOnCaseVariant(const QString &folder, const QString &name)
{
    const QStringList variants = caseVariantsIn(folder, name);
    if (!variants.isEmpty())
        throw std::runtime_error(
                QStringLiteral("The folder %1 holds \"%2\", which is \"%3\" on disks that "
                               "ignore letter case: choose another folder for the export.")
                        .arg(QDir::toNativeSeparators(folder), variants.first(), name)
                        .toUtf8()
                        .toStdString());
}
