#include "jobs/deletemmsthread.h"

#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <optional>

#include <stdexcept>

namespace {
// Thrown inside run when the dialog has ended; run catches it.
constexpr int kCancelled = 1;

void rollBack(IOS6MessageDb &db) noexcept
{
    for (AbsDb *d : {static_cast<AbsDb *>(&db), static_cast<AbsDb *>(&db.recycleStore())}) {
        try {
            d->endTransaction(false);
        } catch (...) {
            // Closing discards the transaction all the same.
        }
        d->close();
    }
}
} // namespace

DeleteMMSThread::DeleteMMSThread(QDir *dbFolder, MsgMessageList *messages, ProgressForm *form,
                                 QObject *parent)
    : QThread(parent)
    , m_dbFolder(dbFolder)
    , m_messages(messages)
    , m_form(form)
{ }

DeleteMMSThread::~DeleteMMSThread() = default;

namespace {

const QString kRecordName = QStringLiteral(".delete-journal");

QString attachmentsRootOf(const IOS6MessageDb &db)
{
    return QDir::cleanPath(db.fileRelayDir().absolutePath()
                           + QLatin1String("/var/mobile/Library/SMS/Attachments"));
}

// The files that attachment rows of the database name.
QSet<QString> namedFiles(IOS6MessageDb &db)
{
    QSet<QString> named;
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select filename from attachment"));
    while (c.moveNext())
        named.insert(IOS6MessageDb::attachmentLocalPath(db.fileRelayDir(), c.getText(0)));
    return named;
}

// Whether a file a deletion listed may go: only below the store's attachment
// folder, and only while no attachment row names it. Another copy of the
// program may have stored its message again since the deletion chose it,
// finding the file still there. The rows are read at the first file asked
// about; a database that cannot be read keeps every file.
class UnnamedFiles
{
public:
    explicit UnnamedFiles(IOS6MessageDb &db)
        : m_db(db)
        , m_realRoot(QFileInfo(attachmentsRootOf(db)).canonicalFilePath())
    { }

    bool mayRemove(const QString &path)
    {
        if (!m_named) {
            try {
                if (!QFileInfo(m_db.smsDbPath()).isFile())
                    return false; // no database to ask: the files stay
                m_db.ensureOpen();
                m_named = namedFiles(m_db);
            } catch (const std::exception &) {
                return false;
            }
        }
        if (m_named->contains(QDir::cleanPath(path))) {
            m_keptNamed.insert(QDir::cleanPath(path));
            return false;
        }
        const QString real = QFileInfo(path).canonicalFilePath();
        return !m_realRoot.isEmpty() && real.startsWith(m_realRoot + QLatin1Char('/'));
    }
    SwapJournal::RemovalFilter filter()
    {
        return [this](const QString &path) { return mayRemove(path); };
    }
    // Kept because a row names it now: in use again, not left behind.
    bool keptAsNamed(const QString &path) const
    {
        return m_keptNamed.contains(QDir::cleanPath(path));
    }

private:
    IOS6MessageDb &m_db;
    QString m_realRoot;
    std::optional<QSet<QString>> m_named;
    QSet<QString> m_keptNamed;
};

// The database's write lock, held while listed files go. A writer of
// another connection that stores a row naming one of them holds the write
// lock when it looks for the file (its message row comes first): it has
// either committed before the lock was taken here, and its row keeps the
// file, or it writes afterwards and finds the file gone, so it copies it
// again. Not taken: the files stay.
class StoreWriteLock
{
public:
    explicit StoreWriteLock(IOS6MessageDb &db)
        : m_db(db)
    {
        try {
            if (!QFileInfo(db.smsDbPath()).isFile())
                return;
            db.ensureOpen();
            db.executeThrow(Sqlite3Sql("begin immediate"));
            m_held = true;
        } catch (const std::exception &e) {
            qWarning("DeleteMMSThread: attachment files kept, the database cannot be locked: %s",
                     e.what());
        }
    }
    ~StoreWriteLock()
    {
        if (!m_held)
            return;
        try {
            m_db.executeThrow(Sqlite3Sql("rollback"));
        } catch (...) {
            // Closing ends the transaction all the same.
        }
        m_db.close();
    }
    StoreWriteLock(const StoreWriteLock &) = delete;
    StoreWriteLock &operator=(const StoreWriteLock &) = delete;
    bool held() const { return m_held; }

private:
    IOS6MessageDb &m_db;
    bool m_held = false;
};

// Folders the file left empty go too, up to the attachment folder.
void removeEmptyFolders(const QString &file, const QString &realRoot)
{
    for (QString f = QFileInfo(file).path();
         f.size() > realRoot.size() && f.startsWith(realRoot + QLatin1Char('/'));
         f = QFileInfo(f).path()) {
        if (!QDir().rmdir(f))
            break;
    }
}

} // namespace

void DeleteMMSThread::finishInterruptedDeletion(const QDir &dbFolder)
{
    IOS6MessageDb db(dbFolder, QString(), false);
    db.setStoreFolderMustExist(true);
    db.recycleStore().setCreateWhenMissing(false);
    // Salvaged messages of a run killed between its two commits go first,
    // so that what the files' record finds is the whole deletion or none.
    db.finishRecycleDeletion();
    db.close();
    db.recycleStore().close();
    if (!QFileInfo::exists(SwapJournal::recordPath(dbFolder.absolutePath(), kRecordName)))
        return;
    // The record lists the files of a deletion that may or may not have
    // been committed: a file goes only when no row names it now.
    {
        const StoreWriteLock lock(db);
        // Without a database nothing names the files; they stay.
        if (lock.held() || !QFileInfo(db.smsDbPath()).isFile()) {
            UnnamedFiles unnamed(db);
            SwapJournal::recover(dbFolder.absolutePath(), unnamed.filter(), kRecordName);
        }
    }
    db.close();
}

void DeleteMMSThread::run()
{
    m_filesRemoved = 0;
    m_gone.clear();
    m_form->postUpdateProgress(ids("IDS_DELETING_MMS"), 0, QString());
    finishInterruptedDeletion(*m_dbFolder);
    IOS6MessageDb db(*m_dbFolder, QString(), false);
    // A store whose folder goes meanwhile (removed by hand or by another
    // copy of the program) is gone: the open fails rather than make it
    // anew with an empty database.
    db.setStoreFolderMustExist(true);
    // Salvaged messages are deleted from the recycle.db they were read
    // from: one removed meanwhile is not made anew, empty.
    db.recycleStore().setCreateWhenMissing(false);
    const int total = int(m_messages->size());
    int count = 0;
    int deleted = 0; // rows that were there to delete
    // The files to remove are recorded before the commit, so that a run
    // killed after it has them removed by the next run.
    SwapJournal journal(m_dbFolder->absolutePath(), kRecordName);
    QStringList files;
    bool committed = false; // sms.db's part of the deletion
    MsgMessageList liveGone; // deleted from sms.db
    try {
        // Opening would create a missing database: there is nothing to
        // delete from, and no empty archive is wanted.
        if (!QFileInfo(db.smsDbPath()).isFile())
            throw std::runtime_error(QStringLiteral("The message database %1 does not exist.")
                                             .arg(QDir::toNativeSeparators(db.smsDbPath()))
                                             .toStdString());
        killPoint("store-opening");
        db.beginTransaction();
        // Salvaged messages go from the store's recycle.db, in a transaction
        // of its own that commits with the database's.
        const bool salvaged
                = std::any_of(m_messages->cbegin(), m_messages->cend(), [](const _MsgMessage *m) {
                      return MessageRecycleDb::recycleRowidOf(*m) > 0;
                  });
        if (salvaged)
            db.recycleStore().beginTransaction();
        // With salvaged messages, the live rows that go with them (as they
        // are before their deletion) for the record of the two commits.
        QList<qint64> recycleRows;
        QList<IOS6MessageDb::LiveRow> liveRows;
        for (const _MsgMessage *m : std::as_const(*m_messages)) {
            if (m_form->failed)
                throw kCancelled;
            ++count;
            m_form->postUpdateProgress(QString(), int(double(count) / total * 100.0),
                                       ids("SMS: %1/%2").arg(count).arg(total));
            if (salvaged) {
                if (const qint64 r = MessageRecycleDb::recycleRowidOf(*m); r > 0)
                    recycleRows.append(r);
                else if (const std::optional<IOS6MessageDb::LiveRow> live = db.liveRowOf(m))
                    liveRows.append(*live);
            }
            // A salvaged message goes from recycle.db, any other from sms.db.
            if (db.deleteMessage(m)) {
                ++deleted;
                if (MessageRecycleDb::recycleRowidOf(*m) <= 0)
                    liveGone.append(const_cast<_MsgMessage *>(m));
            }
            killPoint("deleted-message");
            if (itemHook)
                itemHook(count);
        }
        for (const _MsgChat *c : std::as_const(m_chats))
            db.deleteChatIfEmpty(c);
        // From here the deletion goes to its end: a Cancel that came first
        // deletes nothing, one that comes later is refused.
        if (!m_form->beginCommit())
            throw kCancelled;
        files = attachmentFilesToRemove(db);
        for (const QString &f : std::as_const(files))
            journal.remove(f);
        if (!files.isEmpty())
            journal.begin();
        // sms.db commits first, recycle.db next: a run killed in between
        // leaves the record, by which the next use of the store finishes
        // the deletion of the salvaged messages.
        const bool recorded = !recycleRows.isEmpty() && !liveRows.isEmpty();
        if (recorded)
            db.writeRecycleDeletionRecord(recycleRows, liveRows);
        try {
            db.endTransaction(true);
        } catch (...) {
            if (recorded)
                db.dropRecycleDeletionRecord();
            throw;
        }
        committed = true;
        killPoint("database-committed");
        if (salvaged)
            db.recycleStore().endTransaction(true);
        if (recorded)
            db.dropRecycleDeletionRecord();
    } catch (int) {
        journal.rollBack();
        rollBack(db);
        return;
    } catch (const std::exception &e) {
        if (committed) {
            // The live messages are gone: the files follow them, and the
            // salvaged ones are taken by the record at the next use of the
            // store. The report says which went and which did not.
            rollBack(db);
            const QString kept = removeFiles(journal, files, db);
            m_gone = liveGone;
            if (!liveGone.isEmpty()) {
                m_form->postErrorOccurred(ids("IDS_DELETED_%1_OF_%2_RECOVERED_%3_LATER_%4")
                                                  .arg(liveGone.size())
                                                  .arg(total)
                                                  .arg(deleted - int(liveGone.size()))
                                                  .arg(boxTextOf(e))
                                          + kept);
                return;
            }
        } else {
            journal.rollBack();
            rollBack(db);
        }
        m_form->postErrorOccurred(boxTextOf(e));
        return;
    }
    db.close();
    const QString kept = removeFiles(journal, files, db);
    m_gone = *m_messages;
    // What the database says went: rows deleted meanwhile by another
    // program on the same store are not counted as this run's.
    QString text = deleted == total
            ? ids("IDS_SUC_DELETE_%1_MESSAGES").arg(deleted)
            : ids("IDS_SUC_DELETE_%1_OF_%2_MESSAGES").arg(deleted).arg(total);
    m_form->postSucceed(text + kept);
}

// The files go after the commit (before it, a failed commit would keep
// messages whose files were gone): one that cannot be removed now is named
// in the report rather than left behind unsaid.
QString DeleteMMSThread::removeFiles(SwapJournal &journal, const QStringList &files,
                                     IOS6MessageDb &db)
{
    if (files.isEmpty())
        return QString();
    const QString realRoot = QFileInfo(attachmentsRootOf(db)).canonicalFilePath();
    // A file is looked at again when it goes: a row stored meanwhile by
    // another writer keeps it.
    UnnamedFiles unnamed(db);
    {
        const StoreWriteLock lock(db);
        // Without the lock the record stays, for the next run's recovery.
        if (lock.held()) {
            journal.setRemovalFilter(unnamed.filter());
            try {
                journal.commit();
            } catch (const std::exception &e) {
                qWarning("DeleteMMSThread: %s", e.what());
            }
        }
    }
    QStringList kept;
    for (const QString &f : files) {
        if (unnamed.keptAsNamed(f))
            continue;
        if (QFileInfo::exists(f) || QFileInfo(f).isSymLink()) {
            kept.append(escapeForBox(QDir::toNativeSeparators(f)));
            continue;
        }
        ++m_filesRemoved;
        removeEmptyFolders(f, realRoot);
    }
    if (kept.isEmpty())
        return QString();
    return QLatin1String("<br/>")
            + ids("IDS_ATTACHMENT_FILES_NOT_REMOVED_%1_%2")
                      .arg(kept.size())
                      .arg(kept.join(QLatin1String("<br/>")));
}

// The files of the deleted messages' attachments go, but a file goes only
// when it lies below the store's attachment folder (a hostile name may point
// at the database or elsewhere) and no attachment row left in the database
// names it (an attachment row may be shared with a message that stays).
// Read inside the deletion's transaction.
QStringList DeleteMMSThread::attachmentFilesToRemove(IOS6MessageDb &db)
{
    QStringList out;
    const QString realRoot = QFileInfo(attachmentsRootOf(db)).canonicalFilePath();
    if (realRoot.isEmpty())
        return out; // no attachment folder: nothing of ours to remove
    QSet<QString> stillNamed;
    try {
        stillNamed = namedFiles(db);
    } catch (const std::exception &e) {
        // Without knowing what stays named, no file is safe to remove.
        qWarning("DeleteMMSThread: attachment files kept: %s", e.what());
        return out;
    }

    QSet<QString> done;
    for (const _MsgMessage *m : std::as_const(*m_messages)) {
        for (const _MsgAttachment *a : m->attachments) {
            if (!a || a->localPath.isEmpty())
                continue;
            const QString path = QDir::cleanPath(QFileInfo(a->localPath).absoluteFilePath());
            if (done.contains(path) || stillNamed.contains(path))
                continue;
            done.insert(path);
            const QFileInfo info(path);
            if (info.isSymLink() || !info.isFile())
                continue;
            const QString real = info.canonicalFilePath();
            if (!real.startsWith(realRoot + QLatin1Char('/')))
                continue;
            // The store folder's own name for it: the record is kept
            // relative to that folder.
            if (!path.startsWith(QDir::cleanPath(m_dbFolder->absolutePath()) + QLatin1Char('/')))
                continue;
            out.append(path);
        }
    }
    return out;
}
