<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Pelicorde</name>
    <message>
        <source>IDS_ANDROID_LOADING_SMS</source>
        <translation>Loading Messages...</translation>
    </message>
    <message>
        <source>IDS_ANDROID_RECEIVING_%1_%2</source>
        <translation>Receiving %1(%L2 KB)</translation>
    </message>
    <message>
        <source>IDS_ANDROID_LOAD_SHORT_%1_%2</source>
        <translation>The phone announced %1 messages but sent %2; the others were not loaded. Please load the phone again.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_LOAD_KEPT_%1</source>
        <translation>%1 message(s) the phone did not list this time were kept, since its list of messages did not add up.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_LOAD_RELIST_UNSURE</source>
        <translation>The phone was asked for its list of messages a second time, and that list did not add up; nothing in the cache was changed. Please load the phone again.</translation>
    </message>
    <message>
        <source>IDS_RESTORING_SMS_TO_ANDROID</source>
        <translation>Sending Messages to Device...</translation>
    </message>
    <message>
        <source>IDS_ANDROID_SENDING_SMS_%1_%2</source>
        <translation>Messages: %1/%2</translation>
    </message>
    <message>
        <source>IDS_SUC_RESTORE_%1_SMS_TO_ANDROID</source>
        <translation>Successfully Transferred %1 Messages.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_ATTACHMENTS_NOT_SENT_%1</source>
        <translation>%1 attachment file(s) could not be read; their messages were transferred without the file.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_CACHE_IN_USE</source>
        <translation>The message cache of this phone is in use by another window or program. No message was sent; please try again once it is closed.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_SENT_%1_NOT_RECORDED_%2</source>
        <translation>%1 messages were transferred to the phone, but they could not be recorded in its message cache (%2). A later transfer of the same messages may send them again.</translation>
    </message>
    <message>
        <source>IDS_SKIP_%1_SMS_GROUP_OR_SYS_MESSAGES</source>
        <translation>%1 group messages or system messages can&apos;t be transferred.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_DEFAULT_SMS_APP_TIPS</source>
        <translation>Please click &quot;YES&quot; to temporarily set our Quillmarsh app as your default SMS app when the message pops out on your Android&apos;s screen. Then click the &quot;OK&quot; button to start transferring messages to your Android.&lt;br/&gt;&lt;br/&gt;Note: It will resume your default Messaging app settings after transferring messages to Android.</translation>
    </message>
    <message>
        <source>IDS_ANDROID_DEFAULT_SMS_APP_RESUME</source>
        <translation>&lt;br/&gt;Now please click &quot;YES&quot; to resume your default Messaging app settings when the message pops out on your Android&apos;s screen.</translation>
    </message>
</context>
</TS>
