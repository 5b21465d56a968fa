<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_LOADING_ITUNES_BACKUP</source>
        <translation>Loading iTunes backup...</translation>
    </message>
    <message>
        <source>IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP</source>
        <translation>Found no message database file in this iTunes backup.</translation>
    </message>
    <message>
        <source>IDS_CACHING_BACKUP_FILE_%1</source>
        <translation>Saving %1...</translation>
    </message>
    <message>
        <source>IDS_ITUNES_BACKUP_LOCKED</source>
        <translation>This iTunes backup is encrypted and has not been unlocked with its password, so its messages cannot be read.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_CACHE_UNSAFE_PATH_%1</source>
        <translation>Cannot save the backup file %1: its place in the cache folder is taken by a link or by something that is not a folder.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_CACHE_DB_FAILED_%1</source>
        <translation>Cannot keep the list of cached backup files: %1</translation>
    </message>
    <message>
        <source>IDS_BACKUP_FILE_MISSING_%1_%2</source>
        <translation>The backup file %1 is missing from the backup folder %2, though the backup&apos;s file list names it. The backup is incomplete or still being written: wait until the phone&apos;s backup has finished, or make the backup again.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_NOT_FINISHED_%1_%2</source>
        <translation>The backup in %1 is not finished: its Status.plist says &quot;%2&quot;. The phone&apos;s backup is still being made there, or was broken off. Wait until it has finished, or make the backup again.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_CHANGE_UNFINISHED_%1</source>
        <translation>The backup in %1 holds a change that was broken off (a transfer of messages into it) and cannot be finished or undone here: its record is damaged, a file it needs is gone, or the folder cannot be written. Its files are partly from before the change and partly from after it, so it is not read. Open the backup where it can be written, or make it again.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_FILES_LEFT_OUT_%1</source>
        <translation>The messages were read, but %1 file(s) of the backup are missing, damaged or have no name the cache can hold, and were left out; their messages are shown without them:</translation>
    </message>
    <message>
        <source>IDS_BACKUP_FILES_LEFT_OUT_MORE_%1</source>
        <translation>and %1 more (listed in the log).</translation>
    </message>
</context>
</TS>
