<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_EXPORTING_MESSAGES_TO_FILE</source>
        <translation>Exporting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXPORT_%1_MMS</source>
        <translation>Successfully exported %1 Messages.</translation>
    </message>
    <message>
        <source>IDS_EXPORT_NOT_STORED_%1</source>
        <translation>%1 messages were not exported: they belong to no conversation, or are of a kind the message database has no place for.</translation>
    </message>
    <message>
        <source>IDS_EXPORT_ATTACHMENTS_NOT_SHOWN_%1</source>
        <translation>%1 attachment file(s) could not be shown: they are no picture this program reads, or cannot be read. A placeholder stands in their place, or nothing.</translation>
    </message>
</context>
</TS>
