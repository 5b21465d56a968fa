// The message list: its model's rows, columns and roles, and the list view
// that tells of selections and context menus.
#include "store/msgutil.h"
#include "tests/support/visualx.h"
#include "tests/support/messagefixture.h"
#include "ui/itemmodelsms.h"
#include "store/itemtext.h"
#include "ui/mylistview.h"

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QContextMenuEvent>
#include <QLocale>
#include <QPixmap>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>
#include <QGlyphRun>
#include <QTextDocument>
#include <QTextLayout>
#include <QTreeView>

// Tests the message list model ItemModelSms and the MyListView widget with Qt Test. Each slot
// builds handles, chats and messages through a MessageFixture, hands a list to setMessages and
// reads cells back by row, column and role; the columns are Date, Flag, Contact and Content. The
// checks cover the model's structure under QAbstractItemModelTester, the text, tooltip, icon and
// colours of each column, row lookup, row order and the view's selection and context-menu signals.
// The later slots feed texts from other phones (markup, huge strings, right-to-left names,
// unclosed direction controls) and check that tooltips read no resource, long texts are cut and
// numbers keep their reading order. Each *_data slot feeds rows to the slot of the same name
// through QFETCH.
class TestMsgList : public QObject
{
    Q_OBJECT

private slots:
    void emptyModelAndHeaders();
    void structureUnderTester();
    void textColumns_data();
    void textColumns();
    void dateColumn();
    void serviceIcons_data();
    void serviceIcons();
    void colours();
    void rowIndex();
    void rowsFollowTheGivenOrder();
    void listViewSignals();
    void hostileTextsShowAsText_data();
    void hostileTextsShowAsText();
    void longTextsAreCut();
    void rightToLeftNamesKeepNumbersInOrder_data();
    void rightToLeftNamesKeepNumbersInOrder();
    void namesLeavingDirectionOpenKeepTheRestInOrder_data();
    void namesLeavingDirectionOpenKeepTheRestInOrder();
};

void TestMsgList::emptyModelAndHeaders()
{
    ItemModelSms model;
    // The tester watches the model for as long as it lives and turns any breach of the item-model
    // contract into a Qt Test failure, so every later call here is checked as well.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 4);
    const QStringList names {"Date", "Flag", "Contact", "Content"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(model.headerData(i, Qt::Horizontal).toString(), names[i]);
        QVERIFY(!model.headerData(i, Qt::Vertical).isValid());
        QVERIFY(!model.headerData(i, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }
    // Sections past the last column and negative sections have no header, and an empty model hands
    // out no index at all.
    QVERIFY(!model.headerData(4, Qt::Horizontal).isValid());
    QVERIFY(!model.headerData(-1, Qt::Horizontal).isValid());
    QVERIFY(!model.index(0, 0).isValid());
}

void TestMsgList::structureUnderTester()
{
    MessageFixture f;
    _MsgHandle *h = f.handle("+1555");
    _MsgChat *c = f.chat({h});
    // Seven messages in one chat with dates 100 to 106; i % 2 goes in the fifth argument, which
    // other slots use for "sent", so odd rows differ from even ones.
    for (int i = 0; i < 7; ++i)
        f.message(c, h, QStringLiteral("m%1").arg(i), 100 + i, i % 2);

    ItemModelSms model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.setMessages(f.list());
    // Each setMessages call must emit exactly one modelReset and nothing finer.
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 7);

    // Column 0 carries the row's message, the others nothing; no row has children.
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 4; ++col) {
            const QModelIndex idx = model.index(row, col);
            QVERIFY(idx.isValid());
            // Only column 0 stores the message pointer, in the same order as the fixture created
            // the messages; the other columns carry a null internal pointer.
            QCOMPARE(idx.internalPointer(),
                     col == 0 ? static_cast<void *>(f.messages[row].get()) : nullptr);
            QCOMPARE(model.rowCount(idx), 0);
            QVERIFY(!model.parent(idx).isValid());
            QVERIFY(!model.hasChildren(idx));
        }
    }
    QVERIFY(!model.index(7, 0).isValid());
    QVERIFY(!model.index(0, 4).isValid());
    // The model is flat, so asking for a child of a valid index gives an invalid index.
    QVERIFY(!model.index(0, 0, model.index(0, 0)).isValid());

    // Replaced by a shorter list, then emptied both ways.
    model.setMessages(f.list().mid(2, 3));
    QCOMPARE(model.rowCount(), 3);
    // mid(2, 3) keeps m2, m3 and m4, so row 0 now shows "m2" in the Content column.
    QCOMPARE(model.data(model.index(0, 3)).toString(), QStringLiteral("m2"));
    model.setMessages(MsgMessageList());
    QCOMPARE(model.rowCount(), 0);
    model.setMessages(f.list());
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    // Five resets in all: four setMessages calls and one clear.
    QCOMPARE(reset.count(), 5);
}

// Selects the kind of message textColumns builds for each data row.
enum Kind {
    SentOneToOne,
    Received,
    GroupReceived,
    GroupNamedChat,
    NoChat,
    SystemItem,
    SystemNoChat,
    EmojiAndImage
};

void TestMsgList::textColumns_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("content");

    QTest::newRow("sent") << int(SentOneToOne) << "To"
                          << "Ann (+1555)"
                          << "hi";
    QTest::newRow("received") << int(Received) << "From"
                              << "Ann (+1555)"
                              << "hi";
    QTest::newRow("group, sender named") << int(GroupReceived) << "From"
                                         << "Ann (+1555), +1666 (Ann)"
                                         << "hi";
    QTest::newRow("group with a display name") << int(GroupNamedChat) << "From"
                                               << "Friends (+1666)"
                                               << "hi";
    QTest::newRow("ordinary message without a chat") << int(NoChat) << "From"
                                                     << "unknown"
                                                     << "hi";
    // System items show no flag and no content through this column check; their contact is the
    // chat's name, made of member names or numbers without ids in brackets.
    QTest::newRow("system item: chat name without ids, no flag") << int(SystemItem) << ""
                                                                 << "Ann, +1666"
                                                                 << "";
    QTest::newRow("system item without a chat") << int(SystemNoChat) << ""
                                                << ""
                                                << "";
    QTest::newRow("emoji and an attachment") << int(EmojiAndImage) << "From"
                                             << "Ann (+1555)"
                                             << "ok [EMOJI] [IMAGE]";
}

void TestMsgList::textColumns()
{
    QFETCH(int, kind);
    QFETCH(QString, flag);
    QFETCH(QString, contact);
    QFETCH(QString, content);

    MessageFixture f;
    _MsgHandle *ann = f.handle("+1555", "Ann");
    _MsgHandle *other = f.handle("+1666");
    _MsgChat *single = f.chat({ann});
    _MsgChat *group = f.chat({ann, other});
    _MsgMessage *m = nullptr;
    switch (Kind(kind)) {
    case SentOneToOne:
        m = f.message(single, ann, "hi", 10, true);
        break;
    case Received:
        m = f.message(single, ann, "hi");
        break;
    case GroupReceived:
        m = f.message(group, ann, "hi");
        break;
    case GroupNamedChat:
        group->display_name = "Friends";
        m = f.message(group, other, "hi");
        break;
    case NoChat:
        m = f.message(nullptr, ann, "hi");
        break;
    case SystemItem:
    case SystemNoChat:
        // Both system kinds share the setup and differ only in having the group chat or no chat at
        // all.
        m = f.message(kind == SystemItem ? group : nullptr, ann, "");
        m->item_type = 2;
        m->group_title = "Trip";
        break;
    case EmojiAndImage:
        // An emoji and the object replacement character, together with the image attachment added
        // below, should come out as the "[EMOJI] [IMAGE]" placeholders of the data row.
        m = f.message(single, ann, QStringLiteral("ok \U0001F44D") + QChar(0xFFFC));
        f.attach(m, "image/jpeg", "/nowhere/a.jpg");
        break;
    }
    ItemModelSms model;
    model.setMessages({m});
    // Display and tooltip roles must give the same text for the flag, contact and content.
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
        QCOMPARE(model.data(model.index(0, 1), role).toString(), flag);
        QCOMPARE(model.data(model.index(0, 2), role).toString(), contact);
        // System items are skipped here because their content is a generated sentence, checked
        // below instead.
        if (m->item_type == 0)
            QCOMPARE(model.data(model.index(0, 3), role).toString(), content);
    }
    if (m->item_type != 0) {
        // The system sentence, as plain text.
        const QString text = model.data(model.index(0, 3)).toString();
        // Only the start is compared, since the sentence is followed by a newline and possibly
        // more text.
        QVERIFY2(text.startsWith("Ann named the conversation \"Trip\".\n"), qPrintable(text));
    }
    QVERIFY(!model.data(model.index(0, 1), Qt::DecorationRole).isValid());
    QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
    // The size hint only fixes the height; the width stays 0 so the view chooses it.
    QCOMPARE(model.data(model.index(0, 2), Qt::SizeHintRole).toSize(), QSize(0, 23));
}

void TestMsgList::dateColumn()
{
    MessageFixture f;
    _MsgHandle *h = f.handle("+1");
    _MsgMessage *zero = f.message(f.chat({h}), h, "x", 0);
    _MsgMessage *later = f.message(zero->chat, h, "y", 86400 * 365 + 3600);
    ItemModelSms model;
    model.setMessages({zero, later});
    // A message date of 0 must show as 2001-01-01 00:00 UTC, turned into local time and formatted
    // in the system locale's short format.
    const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    QCOMPARE(model.data(model.index(0, 0)).toString(),
             QLocale::system().toString(epoch.toLocalTime(), QLocale::ShortFormat));
    // 86400 * 365 + 3600 seconds is one non-leap year plus one hour, so the second row shows
    // 2002-01-01 01:00 UTC, and the tooltip gives the same text.
    QCOMPARE(model.data(model.index(1, 0), Qt::ToolTipRole).toString(),
             QLocale::system().toString(
                     QDateTime(QDate(2002, 1, 1), QTime(1, 0), Qt::UTC).toLocalTime(),
                     QLocale::ShortFormat));
}

void TestMsgList::serviceIcons_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("icon");
    QTest::newRow("iMessage sent") << "iMessage" << true << ":/res/imsg-send.png";
    // The service is matched without regard to case; any service that is not iMessage, even an
    // empty one, gets the SMS icons.
    QTest::newRow("imessage sent, lower case") << "imessage" << true << ":/res/imsg-send.png";
    QTest::newRow("IMESSAGE received") << "IMESSAGE" << false << ":/res/imsg-rec.png";
    QTest::newRow("SMS sent") << "SMS" << true << ":/res/icon_sms-sent.png";
    QTest::newRow("MMS received") << "MMS" << false << ":/res/icon_sms-receive.png";
    QTest::newRow("empty service received") << "" << false << ":/res/icon_sms-receive.png";
}

void TestMsgList::serviceIcons()
{
    QFETCH(QString, service);
    QFETCH(bool, sent);
    QFETCH(QString, icon);
    MessageFixture f;
    _MsgHandle *h = f.handle("+1");
    _MsgMessage *m = f.message(f.chat({h}), h, "x", 0, sent);
    m->service = service;
    ItemModelSms model;
    model.setMessages({m});
    // The icon path is a static function of the message alone, so it can be tested without a view.
    QCOMPARE(ItemModelSms::serviceIconPath(*m), icon);

    const QPixmap source(icon);
    // A missing resource would make the pixel comparison below meaningless, so its absence fails
    // on its own.
    QVERIFY2(!source.isNull(), qPrintable(icon + " is no picture"));
    const QVariant deco = model.data(model.index(0, 0), Qt::DecorationRole);
    QCOMPARE(deco.typeId(), QMetaType::QPixmap);
    const QImage shown = deco.value<QPixmap>().toImage();
    QCOMPARE(shown.width(), 18);
    // The decoration must be the resource scaled to 18 pixels wide with fast transformation, pixel
    // for pixel.
    QCOMPARE(shown, source.scaledToWidth(18, Qt::FastTransformation).toImage());
    // Only the Date column has a picture.
    for (int col = 1; col < 4; ++col)
        QVERIFY(!model.data(model.index(0, col), Qt::DecorationRole).isValid());
}

void TestMsgList::colours()
{
    MessageFixture f;
    _MsgHandle *h = f.handle("+1");
    _MsgChat *c = f.chat({h});
    _MsgMessage *sent = f.message(c, h, "a", 0, true);
    _MsgMessage *received = f.message(c, h, "b");
    _MsgMessage *salvaged = f.message(c, h, "c");
    // A highlighted message gets a red foreground on every column; the others set no foreground at
    // all.
    salvaged->highlight = true;
    ItemModelSms model;
    model.setMessages({sent, received, salvaged});
    for (int col = 0; col < 4; ++col) {
        // Sent and received rows differ in their background brush on every column.
        QCOMPARE(model.data(model.index(0, col), Qt::BackgroundRole).value<QBrush>(),
                 QBrush(QColor(245, 255, 226)));
        QCOMPARE(model.data(model.index(1, col), Qt::BackgroundRole).value<QBrush>(),
                 QBrush(QColor(255, 255, 255)));
        QVERIFY(!model.data(model.index(0, col), Qt::ForegroundRole).isValid());
        QVERIFY(!model.data(model.index(1, col), Qt::ForegroundRole).isValid());
        QCOMPARE(model.data(model.index(2, col), Qt::ForegroundRole).value<QBrush>(),
                 QBrush(QColor(255, 0, 0)));
    }
}

void TestMsgList::rowIndex()
{
    MessageFixture f;
    _MsgHandle *h = f.handle("+1");
    _MsgMessage *only = f.message(f.chat({h}), h, "x");
    ItemModelSms model;
    // With no messages even row 0 gives an invalid index; out-of-range rows do the same after
    // setMessages.
    QVERIFY(!model.rowIndex(0).isValid());
    model.setMessages({only});
    QVERIFY(!model.rowIndex(-1).isValid());
    QVERIFY(!model.rowIndex(1).isValid());
    const QModelIndex idx = model.rowIndex(0);
    QVERIFY(idx.isValid());
    QCOMPARE(idx.column(), 0);
    QCOMPARE(idx.internalPointer(), static_cast<void *>(only));
    // rowIndex is the column-0 index of the row, the same one index() gives, and messageAt turns
    // it back into the message.
    QCOMPARE(idx, model.index(0, 0));
    QCOMPARE(model.messageAt(idx), only);
}

void TestMsgList::rowsFollowTheGivenOrder()
{
    // The model never sorts: the window sorts the list (oldest or newest
    // first) and the rows follow it, also when a view asks the model to sort.
    MessageFixture f;
    _MsgHandle *h = f.handle("+1");
    _MsgChat *c = f.chat({h});
    // The dates are out of order so that fixture order, oldest-first and newest-first orders are
    // all different.
    const QList<qint32> dates {500, 100, 900, 300};
    for (qint32 d : dates)
        f.message(c, h, QString::number(d), d * 1000);
    MsgMessageList oldest = f.list();
    sortMessages(oldest);
    MsgMessageList newest = f.list();
    sortMessagesNewestFirst(newest);

    ItemModelSms model;
    // The tester also checks that a sort request from the view leaves the model consistent.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTreeView view;
    view.setModel(&model);
    view.setSortingEnabled(true);
    auto contents = [&] {
        QStringList out;
        for (int r = 0; r < model.rowCount(); ++r)
            out << model.data(model.index(r, 3)).toString();
        return out;
    };
    model.setMessages(oldest);
    QCOMPARE(contents(), (QStringList {"100", "300", "500", "900"}));
    // Asking the view to sort by date and then by content must leave the rows exactly as they were
    // given.
    view.sortByColumn(0, Qt::DescendingOrder);
    view.sortByColumn(3, Qt::AscendingOrder);
    QCOMPARE(contents(), (QStringList {"100", "300", "500", "900"}));
    model.setMessages(newest);
    QCOMPARE(contents(), (QStringList {"900", "500", "300", "100"}));
}

void TestMsgList::listViewSignals()
{
    QStringListModel model({"a", "b", "c"});
    MyListView view;
    view.setModel(&model);
    // One spy for the selection signal and one for the context-menu signal.
    QSignalSpy selection(&view, &MyListView::onSelectionChanged);
    QSignalSpy menu(&view, &MyListView::createContextMenu);
    view.selectionModel()->select(model.index(1, 0), QItemSelectionModel::ClearAndSelect);
    QCOMPARE(selection.count(), 1);
    // The signal's first argument is the newly selected item selection.
    QCOMPARE(selection.at(0).at(0).value<QItemSelection>().indexes(),
             QModelIndexList {model.index(1, 0)});
    // The view's own handling still ran: the selection is there.
    QCOMPARE(view.selectionModel()->selectedIndexes(), QModelIndexList {model.index(1, 0)});

    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            view.viewport()->mapToGlobal(QPoint(5, 5)));
    // The event goes to the viewport, where a list view receives mouse and context-menu events.
    QCoreApplication::sendEvent(view.viewport(), &event);
    QCOMPARE(menu.count(), 1);
}

// ---- texts of the phone's data ----

// A document that notes every resource it is asked for instead of reading it.
class ResourceSpy : public QTextDocument
{
public:
    // Every resource URL the document asked for, in the order of asking.
    QList<QUrl> asked;

protected:
    // Returns an empty variant, so no resource is ever loaded, only its name recorded.
    QVariant loadResource(int, const QUrl &name) override
    {
        asked << name;
        return QVariant();
    }
};

// What a tooltip given text shows (it takes anything that looks like markup
// for markup), and the resources that showing it would read.
static QString toolTipShows(const QString &text, QList<QUrl> *asked)
{
    // Text that Qt does not take for rich text is shown as it is, so nothing can be asked for.
    if (!Qt::mightBeRichText(text))
        return text;
    ResourceSpy doc;
    doc.setHtml(text);
    // A fixed width gives the layout a page to fill, so images and their sizes are resolved.
    doc.setTextWidth(400);
    (void)doc.size(); // lays it out: pictures are read here
    *asked = doc.asked;
    // The plain text is what the reader would see once the markup is rendered.
    return doc.toPlainText();
}

void TestMsgList::hostileTextsShowAsText_data()
{
    QTest::addColumn<QString>("text");
    // Each row holds text that a tooltip could take for markup, except the last, which only
    // contains characters that look like markup.
    QTest::newRow("a picture of an endless file") << "<img src=/dev/zero>";
    QTest::newRow("picture after words") << "look: <img src=\"file:///etc/passwd\" width=9999>";
    QTest::newRow("bold") << "<b>urgent</b> call me";
    QTest::newRow("link") << "<a href=\"javascript:alert(1)\">tap</a>";
    QTest::newRow("entity and tags over lines") << "a &amp; b\n\n<i>c</i>  d";
    QTest::newRow("plain text") << "see you at 5 & bring 2 < 3";
}

void TestMsgList::hostileTextsShowAsText()
{
    // Message texts and chat names come from other people's phones; the
    // list's tooltips show them as the texts they are and read no file.
    QFETCH(QString, text);
    MessageFixture f;
    // The same text serves as the contact's name, the group's display name and the message text,
    // so it reaches both the Contact and the Content columns.
    _MsgHandle *h = f.handle("+1555", text);
    _MsgChat *group = f.chat({h, f.handle("+1666")});
    group->display_name = text;
    _MsgMessage *m = f.message(group, h, text);
    _MsgMessage *sys = f.message(group, h, "");
    sys->item_type = 2;
    ItemModelSms model;
    model.setMessages({m, sys});

    // The message's content, the message's contact and the system item's contact.
    const QList<QModelIndex> cells {model.index(0, 3), model.index(0, 2), model.index(1, 2)};
    for (const QModelIndex &cell : cells) {
        const QString display = cell.data().toString();
        // The shown text must hold the input as it stands, not a rendered version of it.
        QVERIFY2(display.contains(text), qPrintable(display));
        QList<QUrl> asked;
        // Rendering the tooltip must give back what the cell shows, so any markup has to arrive in
        // a form that renders as the literal characters.
        QCOMPARE(toolTipShows(cell.data(Qt::ToolTipRole).toString(), &asked), display);
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).toString()));
    }
}

void TestMsgList::longTextsAreCut()
{
    // A row shows one line: megabytes of text would be laid out at every
    // repaint and every hover. The cut never halves a surrogate pair.
    MessageFixture f;
    _MsgHandle *h = f.handle("+1555");
    const QString clef = QStringLiteral("\U0001D11E"); // two code units, no emoji
    // With N = kMaxItemTextChars, the clef occupies code units N-1 and N, so cutting at N would
    // split it; the expected N-1 'x' characters plus " ..." drop the whole pair.
    const QString huge = QString(kMaxItemTextChars - 1, 'x') + clef + QString(1 << 20, 'y');
    _MsgMessage *m = f.message(f.chat({h}), h, huge);
    // Exactly N code units, the clef ending at the limit, so this text is shown without a cut.
    _MsgMessage *exact = f.message(m->chat, h, QString(kMaxItemTextChars - 2, 'z') + clef);
    ItemModelSms model;
    model.setMessages({m, exact});
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
        QCOMPARE(model.index(0, 3).data(role).toString(),
                 QString(kMaxItemTextChars - 1, 'x') + " ...");
        QCOMPARE(model.index(1, 3).data(role).toString(), exact->text);
    }
}

namespace {

// Fixes the base direction to left-to-right for every measurement in this file.
qreal visualX(const QString &text, qsizetype pos)
{
    return visualX(text, pos, Qt::LeftToRight);
}

} // namespace

void TestMsgList::rightToLeftNamesKeepNumbersInOrder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("group");
    QTest::addColumn<bool>("systemItem");
    // The names are in Hebrew and Arabic script; the group and system-item columns vary how the
    // Contact cell is built.
    QTest::newRow("hebrew, one-to-one") << QString::fromUtf8("אבי כהן") << false << false;
    QTest::newRow("arabic, one-to-one") << QString::fromUtf8("سامي") << false << false;
    QTest::newRow("hebrew, group") << QString::fromUtf8("אבי כהן") << true << false;
    QTest::newRow("hebrew, group event") << QString::fromUtf8("אבי כהן") << true << true;
}

// A contact named in a right-to-left script: the Contact cell must still
// read "name (+number)", the plus sign before the digits and the number
// after the name, not "number+" dragged into the name's direction.
void TestMsgList::rightToLeftNamesKeepNumbersInOrder()
{
    QFETCH(QString, name);
    QFETCH(bool, group);
    QFETCH(bool, systemItem);
    MessageFixture f;
    _MsgHandle *h = f.handle("+9725550005", name);
    // In a group a second member with its own number joins the chat.
    _MsgChat *chat = group ? f.chat({h, f.handle("+15550003")}) : f.chat({h});
    _MsgMessage *m = f.message(chat, h, "shalom");
    if (systemItem)
        m->item_type = 3;
    ItemModelSms model;
    model.setMessages({m});
    // A system item's cell is the chat's name, which carries the other member's number but not the
    // named contact's, as in "Ann, +1666" above.
    const QString number = systemItem ? QStringLiteral("+15550003") : QStringLiteral("+9725550005");
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
        const QString text = model.index(0, 2).data(role).toString();
        // Nothing but invisible marks differs from the label of the outputs.
        QString plain = text;
        // Removes the first strong isolate and pop directional isolate marks that the model may
        // add around parts of the label.
        plain.remove(QChar(0x2068)).remove(QChar(0x2069));
        QCOMPARE(plain, systemItem ? chatDisplayName(*chat, false) : messageChatTitle(*m));
        const qsizetype plus = text.indexOf(number);
        // The number must be found and must not open the cell, since the name comes before it.
        QVERIFY2(plus > 0, qPrintable(text));
        const qreal plusX = visualX(text, plus);
        const qreal firstDigitX = visualX(text, plus + 1);
        const qreal lastDigitX = visualX(text, plus + number.size() - 1);
        const qreal nameX = visualX(text, text.indexOf(name.at(0)));
        QVERIFY2(plusX >= 0 && nameX >= 0, qPrintable(text));
        // Smaller x is further left: the plus sign, the first digit and the last digit must read
        // left to right.
        QVERIFY2(plusX < firstDigitX && firstDigitX < lastDigitX, qPrintable(text));
        // The name starts left of the number even though its script runs right to left.
        QVERIFY2(nameX < plusX, qPrintable(text));
    }
}

void TestMsgList::namesLeavingDirectionOpenKeepTheRestInOrder_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("group");
    QTest::addColumn<bool>("systemItem");
    const QString number("+9725550005");
    // Each name ends with a direction control that is never closed: right-to-left override here,
    // right-to-left embedding and isolate below.
    QTest::newRow("override, one-to-one") << number << u"Eve\u202E"_qs << false << false;
    QTest::newRow("override, group") << number << u"Eve\u202E"_qs << true << false;
    QTest::newRow("override, group event") << number << u"Eve\u202E"_qs << true << true;
    QTest::newRow("embedding, group") << number << u"Eve\u202B"_qs << true << false;
    QTest::newRow("isolate, group") << number << u"Eve\u2067"_qs << true << false;
    // Opens with a first strong isolate that is never closed and ends with an override.
    QTest::newRow("isolate and override, group event")
            << number << u"\u2068Eve\u202E"_qs << true << true;
    QTest::newRow("hebrew and an override, group")
            << number << QString::fromUtf8("אבי\u202E") << true << false;
    // A sender known only by an address that carries an override.
    QTest::newRow("address with an override, group")
            << u"eve\u202E@example.com"_qs << QString() << true << false;
    QTest::newRow("address with an override, group event")
            << u"eve\u202E@example.com"_qs << QString() << true << true;
}

// A contact name comes from the phone's address book or a group's member
// list, that is from anyone: one that opens an override (or an embedding or
// isolate) and never closes it must not turn around the numbers and names
// after it in the Contact cell. Every number of the cell reads "+digits",
// after the name.
void TestMsgList::namesLeavingDirectionOpenKeepTheRestInOrder()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(bool, group);
    QFETCH(bool, systemItem);
    MessageFixture f;
    _MsgHandle *h = f.handle(id, name);
    _MsgChat *chat = group ? f.chat({h, f.handle("+15550003")}) : f.chat({h});
    _MsgMessage *m = f.message(chat, h, "hello");
    if (systemItem)
        m->item_type = 3;
    ItemModelSms model;
    model.setMessages({m});
    // Strips the isolate and pop-directional-formatting marks, so the model's added marks do not
    // count as differences.
    const auto invisibleOnly = [](QString text) {
        for (const char16_t mark : {u'\u2068', u'\u2069', u'\u202C'})
            text.remove(QChar(mark));
        return text;
    };
    // A handle with no name is shown by its id, so the id's first character is searched instead.
    const QString shownFirst = name.isEmpty() ? id : name;
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
        const QString text = model.index(0, 2).data(role).toString();
        QCOMPARE(invisibleOnly(text),
                 invisibleOnly(systemItem ? chatDisplayName(*chat, false) : messageChatTitle(*m)));
        // A name that starts with a first strong isolate is looked up by its second character, the
        // first visible one.
        const qreal nameX = visualX(text, text.indexOf(shownFirst.at(shownFirst.at(0) == u'\u2068' ? 1 : 0)));
        QVERIFY2(nameX >= 0, qPrintable(text));
        int numbers = 0;
        // Numbers not present in the cell are skipped; the count below checks how many there must
        // be.
        for (const QString number : {u"+9725550005"_qs, u"+15550003"_qs}) {
            const qsizetype plus = text.indexOf(number);
            if (plus < 0)
                continue;
            ++numbers;
            const qreal plusX = visualX(text, plus);
            const qreal firstDigitX = visualX(text, plus + 1);
            const qreal lastDigitX = visualX(text, plus + number.size() - 1);
            // Each number shown must sit right of the name and read "+digits" left to right.
            QVERIFY2(nameX < plusX && plusX < firstDigitX && firstDigitX < lastDigitX,
                     qPrintable(number + " in " + text));
        }
        // The contact's own number appears only when its id is a phone number, and in a system
        // item only when there is no name to show instead; in a group the other member's number
        // adds one more. For example, "override, group event" expects 0 + 1 numbers.
        const bool ownNumberShown = id.startsWith(u'+') && (!systemItem || name.isEmpty());
        QCOMPARE(numbers, int(ownNumberShown) + int(group));
    }
}

// QTEST_MAIN provides main, creating the application object the views and pixmaps need, and runs
// each private slot with its data rows.
QTEST_MAIN(TestMsgList)
#include "tst_msglist.moc"
