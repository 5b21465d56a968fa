<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_NO_PROGRAM_OPENS_%1</source>
        <translation>No program on this computer opens %1 (is a file manager installed?). Open it yourself with the program you use for files.</translation>
    </message>
    <message>
        <source>IDS_THE_DATABASE</source>
        <translation>The database</translation>
    </message>
    <message>
        <source>IDS_THE_DATABASE_%1</source>
        <translation>The database %1</translation>
    </message>
    <message>
        <source>IDS_DB_DISK_FULL_%1</source>
        <translation>%1 could not be written: the disk is full. Make room on the disk and try again.</translation>
    </message>
    <message>
        <source>IDS_DB_IN_USE_%1</source>
        <translation>%1 could not be used: another program is using the database. Try again when it has finished.</translation>
    </message>
    <message>
        <source>IDS_DB_NOT_A_DATABASE_%1</source>
        <translation>%1 could not be read: the file is not a database.</translation>
    </message>
    <message>
        <source>IDS_DB_DAMAGED_%1</source>
        <translation>%1 could not be read: the file is damaged.</translation>
    </message>
    <message>
        <source>IDS_DB_NO_MEMORY_%1</source>
        <translation>%1 could not be used: the computer ran out of memory.</translation>
    </message>
    <message>
        <source>IDS_DB_NO_PERMISSION_%1</source>
        <translation>%1 could not be used: the program is not allowed to access the file.</translation>
    </message>
    <message>
        <source>IDS_DB_FOLDER_READ_ONLY_%1_%2</source>
        <translation>%1 could not be written: the folder %2 is read-only. Nothing was changed.</translation>
    </message>
    <message>
        <source>IDS_DB_FILE_GONE_%1</source>
        <translation>%1 is no longer there: the file was removed or moved while the program was using it. Nothing was changed, and nothing was made in its place.</translation>
    </message>
    <message>
        <source>IDS_DB_FILE_READ_ONLY_%1</source>
        <translation>%1 could not be written: the file is read-only. Nothing was changed.</translation>
    </message>
    <message>
        <source>IDS_DB_NOT_A_FILE_%1_%2</source>
        <translation>%1 could not be opened: %2 is not a regular file (a pipe or a device stands there), and the program does not open such a thing. Nothing was read or changed.</translation>
    </message>
    <message>
        <source>IDS_DB_CANNOT_OPEN_%1</source>
        <translation>%1 could not be opened: the file is missing or can not be read.</translation>
    </message>
    <message>
        <source>IDS_DB_DISK_ERROR_%1</source>
        <translation>%1 could not be read or written: the disk reported an error.</translation>
    </message>
    <message>
        <source>IDS_DB_FAILED_%1</source>
        <translation>%1 could not be read or written: the database reported an unexpected error (the details are in the program's log).</translation>
    </message>
    <message>
        <source>IDS_DB_REFUSED_%1_%2</source>
        <translation>%1 refused the change: %2</translation>
    </message>
    <message>
        <source>IDS_DB_LACKS_TABLE_%1_%2</source>
        <translation>%1 could not be read: it has no table named %2 (it is not a message database of a kind the program reads).</translation>
    </message>
    <message>
        <source>IDS_DB_LACKS_COLUMN_%1_%2</source>
        <translation>%1 could not be read: it has no column named %2 (it is not a message database of a kind the program reads).</translation>
    </message>
</context>
</TS>
