<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_BACKING_UP_SMS</source>
        <translation>Backing up Messages to Local Database...</translation>
    </message>
    <message>
        <source>SMS: %1/%2</source>
        <translation>Messages: %1/%2</translation>
    </message>
    <message>
        <source>IDS_SUC_BACKUP_%1_SMS</source>
        <translation>Successfully Backup %1 Messages to local Database.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_NOT_STORED_%1</source>
        <translation>%1 messages were not copied: they belong to no conversation (such as recovered messages whose number is unknown), or are of a kind the local database has no place for.</translation>
    </message>
    <message>
        <source>IDS_DELETING_MMS</source>
        <translation>Deleting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_DELETE_%1_MESSAGES</source>
        <translation>Successfully Deleted %1 Messages.</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENT_FILES_NOT_REMOVED_%1_%2</source>
        <translation>%1 attachment file(s) of the deleted Messages could not be removed and are still on the disk:&lt;br/&gt;%2</translation>
    </message>
    <message>
        <source>IDS_SUC_DELETE_%1_OF_%2_MESSAGES</source>
        <translation>Deleted %1 of the %2 chosen Messages. The others were no longer in the database: they had been deleted already, perhaps by another window of the program.</translation>
    </message>
    <message>
        <source>IDS_DELETED_%1_OF_%2_RECOVERED_%3_LATER_%4</source>
        <translation>Deleted %1 of the %2 chosen Messages. The %3 recovered Messages among them could not be deleted now (%4); they are deleted the next time this database is opened.</translation>
    </message>
    <message>
        <source>IDS_EXTRACTING_MEDIA_FILES</source>
        <translation>Extracting MMS attachment now.Please wait...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXTRACT_%1_MEDIA_FILES_TO_%2</source>
        <translation>Successfully extacted %1 MMS attachment to %2.</translation>
    </message>
    <message>
        <source>IDS_UPDATING_LOCALDB_%1_MESSAGES</source>
        <translation>Updating local database %1 messages...</translation>
    </message>
    <message>
        <source>IDS_LOCALDB_CONVERTED_OLD_FILE_%1_NOT_RENAMED_%2</source>
        <translation>The messages of the old database %1 were copied into its local database, but the old file could not be renamed afterwards (%2). It stays under its name and is converted again at the next start, which stores no message twice.</translation>
    </message>
    <message>
        <source>IDS_LOCALDB_%1_FILES_NOT_COPIED_%2_CONVERTED_AGAIN</source>
        <translation>The messages of the old database %1 were copied into its local database, but %2 attachment file(s) could not be copied (is the disk full?); their messages were kept without the file. The old file stays under its name and is converted again at the next start, which copies the missing files and stores no message twice.</translation>
    </message>
    <message>
        <source>IDS_LOCALDB_%1_MESSAGES_%2_NOT_CONVERTED_KEPT_IN_%3</source>
        <translation>%1: %2 message(s) of the old database name no correspondent and were not converted; they stay in the old file %3.</translation>
    </message>
    <message>
        <source>IDS_LOCALDBS_%1_NOT_BEGUN_UPDATED_NEXT_START</source>
        <translation>The update stopped before these old databases were begun, as the program is ending: %1. They stay as they are and are updated at the next start.</translation>
    </message>
    <message>
        <source>IDS_LOCALDBS_UPDATED_%1_RESTART</source>
        <translation>These local databases were updated: %1. Please restart software to see them.</translation>
    </message>
</context>
</TS>
