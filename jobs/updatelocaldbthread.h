#pragma once

#include "store/exportmessagesdb.h"

#include <QDir>
#include <QStringList>
#include <QThread>

class ProgressForm;

// Converts the local message databases of older releases: a folder holding
// "mms.db" (with its attachment files in "attachments" beside it) becomes a
// local message database of the same name under "local_databases". The old
// file is only read; once its messages are committed in the new database it
// is renamed "mms.db-bak" so that it is not converted again; one whose
// attachment files could not all be copied keeps its name, so that the next
// start copies them (storing no message twice). A conversion
// that fails leaves the old file under its name and the new database as it
// was before (no database at all when the conversion would have created it).
//
// The start-up dialog offers no Cancel: a database under way is finished.
// After a quit request (store/quitrequest.h) no further database is begun;
// the report names those left, which are updated at the next start.
class UpdateLocalDbThread : public QThread
{
    Q_OBJECT
public:
    explicit UpdateLocalDbThread(ProgressForm *form, QObject *parent = nullptr);
    ~UpdateLocalDbThread() override;

    // The folders directly in "local_databases", then those directly in the
    // data folder's old "data" folder, that hold an "mms.db": the ones run
    // converts, in its order.
    static QStringList oldDatabaseFolders();

    // Converts the "mms.db" of oldFolder into the local database whose store
    // folder is targetFolder (created when missing; an existing one gets the
    // messages it lacks). Nothing happens without "mms.db". Failures throw
    // std::runtime_error after everything written was taken back. Progress
    // goes to the form given at construction, when there is one. Returns
    // what the writer did: attachments whose file it could not copy were
    // committed without it, and a later conversion of the same file copies
    // them.
    ExportMessagesDb::Counts convertOldLocalDb(const QDir &oldFolder, const QDir &targetFolder);

    // How long a conversion waits for a backup of a running copy of the
    // program into the same database before it gives up (start-up has no
    // Cancel).
    int storeWaitLimitMs = 60000;

protected:
    void run() override;

private:
    ProgressForm *m_form;
};
