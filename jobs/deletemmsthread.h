#pragma once

#include "store/msgdataset.h"

#include <QDir>
#include <QThread>

#include <functional>

class IOS6MessageDb;
class ProgressForm;
class SwapJournal;

// Deletes a list of messages from the local message database they were read
// from, under a progress dialog. The deletion is one transaction: a run that
// fails or is cancelled rolls back and removes no file. Only after the commit
// are the attachment files of the deleted messages removed, and of those only
// the files below the store's attachment folder that no attachment left in
// the database still names. They are recorded in the store folder before the
// commit, so that a run killed in between has them removed by the next.
class DeleteMMSThread : public QThread
{
    Q_OBJECT
public:
    // All three are borrowed: the caller keeps them alive and unchanged until
    // the thread has finished. dbFolder is the database's store folder.
    DeleteMMSThread(QDir *dbFolder, MsgMessageList *messages, ProgressForm *form,
                    QObject *parent = nullptr);
    ~DeleteMMSThread() override;

    // A run killed between the commits of sms.db and recycle.db left a
    // record of the salvaged messages it deleted: they go now when sms.db's
    // part was committed (see IOS6MessageDb::finishRecycleDeletion). A run
    // killed after its commit left a record of the files it was about to
    // remove: those that no attachment row names go now. Done at the start
    // of every run.
    static void finishInterruptedDeletion(const QDir &dbFolder);

    // The chats of a conversation deleted whole: those the run leaves
    // without a message go too, even when no message of the list was filed
    // in them (a conversation without messages). Borrowed like the list.
    void setChats(const QList<_MsgChat *> &chats) { m_chats = chats; }

    // Attachment files removed by the last run.
    int filesRemoved() const { return m_filesRemoved; }
    // The messages of the list that are no longer in the store after the
    // last run: all of them after a success, none after a run that failed
    // before its commit, the live ones when only sms.db's part committed.
    const MsgMessageList &gone() const { return m_gone; }

    // Called on the job's thread after each message was deleted (before the
    // commit), with the number deleted so far. For tests that act at a known
    // point of the run.
    std::function<void(int)> itemHook;

protected:
    void run() override;

private:
    QStringList attachmentFilesToRemove(IOS6MessageDb &db);
    // Carries out the journal's removals (after the commit) and counts the
    // files removed; returns the report's lines on those still there, or
    // nothing.
    // Only files that no row names at that moment go (see UnnamedFiles).
    QString removeFiles(SwapJournal &journal, const QStringList &files, IOS6MessageDb &db);

    QDir *m_dbFolder;
    MsgMessageList *m_messages;
    QList<_MsgChat *> m_chats;
    ProgressForm *m_form;
    int m_filesRemoved = 0;
    MsgMessageList m_gone;
};
