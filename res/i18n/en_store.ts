<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_DB_KIND_NOT_READ</source>
        <translation>This database is of a kind the program does not read.</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENTS_NOT_COPIED_%1</source>
        <translation>%1 attachment file(s) could not be copied; their messages were kept without the file.</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENT_FILES_REFUSED_%1</source>
        <translation>%1 attachment file(s) were not copied: each is a link, a pipe or a device, not a regular file.</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENT_FILES_MISSING_%1</source>
        <translation>%1 attachment file(s) were not extracted: the local database holds no file for them.</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENT_FILES_UNREADABLE_%1</source>
        <translation>%1 attachment file(s) were not extracted: they could not be read:</translation>
    </message>
    <message>
        <source>IDS_ATTACHMENT_FILES_UNREADABLE_MORE_%1</source>
        <translation>and %1 more (listed in the log).</translation>
    </message>
    <message>
        <source>IDS_NO_ATTACHMENT_FILES_EXTRACTED</source>
        <translation>No attachment file was extracted.</translation>
    </message>
</context>
</TS>
