/*
 * Opens the country library, a SQLite database of numbering rules, and looks countries up in it.
 * ensureOpen copies the program's built-in database to the data folder once and opens that copy,
 * or opens the built-in bytes from memory when the copy cannot be made. It then fixes the current
 * country by the mobile country code given to the constructor. countryByMcc and countryBySn open
 * the library first and take the first matching row; with no match they return the current country
 * and report that through found.
 */
#include "store/countrylibdb.h"

#include "store/datafolder.h"
#include "store/sqlite3db.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>
#include <stdexcept>

namespace {

const char kResource[] = ":res/countries.db";

_CountryInfo countryFromCursor(Sqlite3Cursor &cursor)
{
    _CountryInfo c;
    c.sn = cursor.getText("sn");
    c.n = cursor.getText("n");
    c.ln = cursor.getText("ln");
    c.pnum = cursor.getText("pnum");
    c.mmc = cursor.getText("mmc");
    c.numc = cursor.getText("numc");
    // The stored pattern r1 is wrapped in anchors here; matchesMobileNumber searches with it, so a
    // top-level "|" in r1 anchors its first alternative only at the start and its last only at the
    // end.
    c.mobilePattern = QLatin1Char('^') + cursor.getText("r1") + QLatin1Char('$');
    return c;
}

// found may be null. When no row matches, the current country comes back, so a lookup never
// returns an empty row while a country is set.
_CountryInfo firstCountry(CountryLibDb &db, const Sqlite3Sql &sql, bool *found)
{
    Sqlite3Cursor cursor = db.queryThrow(sql);
    if (cursor.moveNext()) {
        if (found)
            *found = true;
        return countryFromCursor(cursor);
    }
    if (found)
        *found = false;
    return db.country();
}

[[noreturn]] void throwCreateError(const QString &path, const QString &error)
{
    throw std::runtime_error(
            QStringLiteral("can not create %1. %2").arg(path, error).toUtf8().toStdString());
}

// Copies the resource to path through a temporary file beside it, so that
// an interrupted copy never leaves a partial library behind, and makes the
// copy writable (resource files are read-only).
void copyLibrary(const QString &path)
{
    QFile resource(QString::fromLatin1(kResource));
    if (!resource.exists())
        throw std::runtime_error("can not find :res/countries.db.");

    // A fresh UUID in the temporary name keeps two objects copying at the same moment from writing
    // into one file.
    const QString tmp = path + QStringLiteral(".")
            + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".tmp");
    if (!resource.copy(tmp)) {
        const QString error = resource.errorString();
        QFile::remove(tmp);
        throwCreateError(path, error);
    }
    QFile copy(tmp);
    if (!copy.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser
                             | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther)) {
        const QString error = copy.errorString();
        copy.remove();
        throwCreateError(path, error);
    }
    // rename never replaces: when another library object copied it first,
    // that file is as good as ours.
    if (!copy.rename(path)) {
        const QString error = copy.errorString();
        copy.remove();
        if (!QFileInfo::exists(path))
            throwCreateError(path, error);
    }
}

} // namespace

CountryLibDb::CountryLibDb(const QString &mcc)
    : m_mcc(mcc)
{ }

CountryLibDb::~CountryLibDb() = default;

QString CountryLibDb::libraryPath()
{
    return dataFolder().absoluteFilePath(QStringLiteral("countries.db"));
}

void CountryLibDb::ensureOpen()
{
    if (isOpen())
        return;
    const QString path = libraryPath();
    // A library already in the data folder is used as it is, never copied again.
    bool copied = QFileInfo::exists(path);
    if (!copied) {
        try {
            copyLibrary(path);
            copied = true;
        } catch (const std::exception &e) {
            // A data folder that cannot be written (a read-only disk): the
            // program's own copy is read from memory instead.
            if (!QFile::exists(QString::fromLatin1(kResource)))
                throw;
            // The copy may have failed only because another object put the file in place
            // meanwhile; that file is opened then.
            copied = QFileInfo::exists(path);
            // Static, so the fallback is logged once per process, not once per object.
            static std::atomic_bool told {false};
            if (!copied && !told.exchange(true))
                qInfo().noquote() << QStringLiteral("%1 Reading the country library from "
                                                    "the program's own copy.")
                                             .arg(QString::fromUtf8(e.what()));
        }
    }
    if (copied) {
        openThrow(path, Sqlite3DB::ReadWrite);
    } else {
        QFile resource(QString::fromLatin1(kResource));
        if (!resource.open(QIODevice::ReadOnly))
            throw std::runtime_error("can not find :res/countries.db.");
        openImageThrow(QString::fromLatin1(kResource), resource.readAll());
    }
    try {
        // No found flag: an unknown code is not an error. firstCountry then falls back to
        // country(), which returns m_current unchanged, and it does not recurse because the
        // library is open by now.
        m_current = countryByMcc(*this, m_mcc, nullptr);
    } catch (...) {
        // A library without its tables must not pass for an open one with
        // an unknown country next time.
        m_current = _CountryInfo();
        close();
        throw;
    }
}

// The reference lets a caller change the current country in place.
_CountryInfo &CountryLibDb::country()
{
    ensureOpen();
    return m_current;
}

_CountryInfo countryByMcc(CountryLibDb &db, const QString &mcc, bool *found)
{
    db.ensureOpen();
    Sqlite3Sql sql(QStringLiteral("select c.* from mmc_sn as m inner join countries as c "
                                  "on m.[sn] = c.sn and m.mmc=?"));
    sql.addTextParam(mcc);
    return firstCountry(db, sql, found);
}

_CountryInfo countryBySn(CountryLibDb &db, const QString &sn, bool *found)
{
    db.ensureOpen();
    Sqlite3Sql sql(QStringLiteral("select * from countries where sn=?"));
    // SQL "=" compares text case-sensitively by default, so the code is upper-cased first and "de"
    // finds the same row as "DE".
    sql.addTextParam(sn.toUpper());
    return firstCountry(db, sql, found);
}
