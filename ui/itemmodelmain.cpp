/*
 * Holds the tree of message sources: the constructor creates the two roots, device and local
 * database nodes are appended below them, and rebuildChatSessions replaces a source's conversation
 * nodes with ones built from its data set. data() turns each node into text, an icon, a red colour
 * for salvaged conversations and a fixed row height. Code that keeps a node pointer across a
 * dialog checks it through TreeNodeRef, which asks containsNode to find the same address with the
 * same serial in the tree before handing it back.
 */
#include "ui/itemmodelmain.h"

#include "store/ios5messagedb.h"
#include "store/ios6messagedb.h"
#include "store/msgutil.h"
#include "store/texts.h"
#include "store/itemtext.h"

#include <QColor>
#include <QFileInfo>
#include <QSet>
#include <QSize>

#include <algorithm>
#include <functional>

namespace {

// Loads a picture and scales it to 18 pixels wide, with the height kept in proportion; a missing
// or unreadable file gives a null image, which is returned as it is.
QImage iconOfWidth(const QString &path)
{
    const QImage img(path);
    if (img.isNull())
        return img;
    return img.scaledToWidth(18, Qt::FastTransformation);
}

} // namespace

_AbsDBItemNode::_AbsDBItemNode(int kind, const QString &text, _ItemNode *parent,
                               QSharedPointer<AbsIOSMessageDb> db)
    : _ItemNode(kind, text, parent)
    , db(std::move(db))
{
    dataSet.reset();
}

_AbsDBItemNode::~_AbsDBItemNode()
{
    // The conversation nodes point into the data set: they go first.
    qDeleteAll(std::exchange(children, {}));
}

_IOSDeviceItemNode::_IOSDeviceItemNode(_ItemNode *parent, QSharedPointer<AbsIOSMessageDb> db,
                                       const IOSDevice &device)
    : _AbsDBItemNode(kNodeIOSDevice, device.DeviceName, parent, std::move(db))
    , device(device)
{ }

_IOSDeviceItemNode::~_IOSDeviceItemNode() = default;

_AndroidDeviceItemNode::_AndroidDeviceItemNode(_ItemNode *parent,
                                               QSharedPointer<AbsIOSMessageDb> db,
                                               const AndroidDevice &device)
    : _AbsDBItemNode(kNodeAndroidDevice, device.displayName(), parent, std::move(db))
    , device(device)
{ }

_AndroidDeviceItemNode::~_AndroidDeviceItemNode() = default;

_LocalDBItemNode::_LocalDBItemNode(_ItemNode *parent, QSharedPointer<AbsIOSMessageDb> db,
                                   const QString &name)
    : _AbsDBItemNode(kNodeLocalDb, name, parent, std::move(db))
{ }

_LocalDBItemNode::~_LocalDBItemNode() = default;

_ChatSessionItemNode::_ChatSessionItemNode(_ItemNode *parent, const QString &text)
    : _ItemNode(kNodeChatSession, text, parent)
{ }

_ChatSessionItemNode::~_ChatSessionItemNode() = default;

// A single chat's values are returned as they are. With several chats, a set of pointers keeps
// only the first place of each message: chats {m1, m2} and {m2, m3} give m1, m2, m3.
MsgMessageList _ChatSessionItemNode::messages() const
{
    if (chats.size() == 1)
        return chats.first()->messages.values();
    MsgMessageList list;
    QSet<const _MsgMessage *> seen;
    for (const _MsgChat *c : chats) {
        for (_MsgMessage *m : c->messages) {
            if (!seen.contains(m)) {
                seen.insert(m);
                list.append(m);
            }
        }
    }
    return list;
}

_RootDeviceItemNode::_RootDeviceItemNode(const QString &text)
    : _ItemNode(kNodeDevicesRoot, text, nullptr)
{ }

_RootDeviceItemNode::~_RootDeviceItemNode() = default;

_RootLocalDBItemNode::_RootLocalDBItemNode(const QString &text)
    : _ItemNode(kNodeLocalDbRoot, text, nullptr)
{ }

_RootLocalDBItemNode::~_RootLocalDBItemNode() = default;

// Both roots are appended with no parent, Devices before Local Databases.
ItemModelMain::ItemModelMain(QObject *parent)
    : AbsTreeItemModel(parent)
    , devicesRoot(new _RootDeviceItemNode(ids("IDS_ROOT_DEVICE")))
    , localDbRoot(new _RootLocalDBItemNode(ids("IDS_ROOT_LOCALDB")))
{
    appendNode(nullptr, devicesRoot);
    appendNode(nullptr, localDbRoot);
}

ItemModelMain::~ItemModelMain() = default;

_IOSDeviceItemNode *ItemModelMain::addIOSDeviceNode(QSharedPointer<AbsIOSMessageDb> db,
                                                    const IOSDevice &device)
{
    auto *node = new _IOSDeviceItemNode(devicesRoot, std::move(db), device);
    appendNode(devicesRoot, node);
    return node;
}

_AndroidDeviceItemNode *ItemModelMain::addAndroidDeviceNode(QSharedPointer<AbsIOSMessageDb> db,
                                                            const AndroidDevice &device)
{
    auto *node = new _AndroidDeviceItemNode(devicesRoot, std::move(db), device);
    appendNode(devicesRoot, node);
    return node;
}

// Blank, all-dot and control-holding names are refused: "  ", ".." and a name with a tab or a
// zero-width joiner (a format character) give false, while "a." or "My DB" pass.
bool ItemModelMain::isListableDbName(const QString &name)
{
    if (name.trimmed().isEmpty())
        return false;
    if (std::all_of(name.begin(), name.end(), [](QChar c) { return c == QLatin1Char('.'); }))
        return false;
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

_LocalDBItemNode *ItemModelMain::addLocalDbNode(QSharedPointer<AbsIOSMessageDb> db,
                                                const QString &name)
{
    // A refused name creates no node and leaves the tree unchanged.
    if (!isListableDbName(name))
        return nullptr;
    auto *node = new _LocalDBItemNode(localDbRoot, std::move(db), name);
    appendNode(localDbRoot, node);
    return node;
}

void ItemModelMain::rebuildChatSessions(_AbsDBItemNode *node)
{
    if (!node)
        return;
    // The old conversation nodes go before the empty check, so an emptied data set leaves none
    // pointing at records it no longer holds.
    removeChildren(node);
    QList<ChatSession> sessions = node->dataSet.chatSessions();
    // sessionNewerFirst is a total order (equal dates go by identifier).
    std::sort(sessions.begin(), sessions.end(), sessionNewerFirst);
    // Nothing to insert: beginInsertRows needs a first row no greater than the last, and 0 to -1
    // would break that.
    if (sessions.isEmpty())
        return;

    QList<_ItemNode *> fresh;
    fresh.reserve(sessions.size());
    for (const ChatSession &s : std::as_const(sessions)) {
        // The row text is the first chat's display name; a session without chats gets empty text.
        const QString text = s.chats.isEmpty() ? QString() : chatDisplayName(*s.chats.first(), false);
        auto *c = new _ChatSessionItemNode(node, text);
        c->chats = s.chats;
        c->lastDate = s.lastDate;
        fresh.append(c);
    }
    const QModelIndex parentIndex = indexForNode(node);
    // A source not yet placed in the tree gets its children with no notification. Otherwise rows 0
    // to n-1 are announced (0 to 2 for three sessions), and the list is swapped in between the
    // begin and end calls.
    if (!parentIndex.isValid()) {
        node->children = fresh; // not in the tree: no view to tell
        return;
    }
    beginInsertRows(parentIndex, 0, int(fresh.size()) - 1);
    node->children = fresh;
    endInsertRows();
}

int ItemModelMain::countDeviceNodes(int kind) const
{
    return int(std::count_if(devicesRoot->children.cbegin(), devicesRoot->children.cend(),
                             [kind](const _ItemNode *n) { return n->kind == kind; }));
}

// Null and every kind other than the two phone kinds give false.
bool ItemModelMain::isConnectedDevice(const _ItemNode *node)
{
    if (!node)
        return false;
    if (node->kind == kNodeIOSDevice)
        return static_cast<const _IOSDeviceItemNode *>(node)->device.deviceHandle != nullptr;
    if (node->kind == kNodeAndroidDevice) {
        const AndroidDevice &d = static_cast<const _AndroidDeviceItemNode *>(node)->device;
        return d.viaWifi || !d.serial.isEmpty();
    }
    return false;
}

// Scans the children of Devices in order and skips every other kind, so the result follows tree
// order.
QList<_IOSDeviceItemNode *> ItemModelMain::attachedIPhones() const
{
    QList<_IOSDeviceItemNode *> out;
    for (_ItemNode *n : devicesRoot->children) {
        if (n->kind != kNodeIOSDevice)
            continue;
        auto *phone = static_cast<_IOSDeviceItemNode *>(n);
        if (phone->device.deviceHandle)
            out.append(phone);
    }
    return out;
}

int ItemModelMain::countAttachedIPhones() const
{
    return int(attachedIPhones().size());
}

// A conversation climbs one level to its source, and any other node is checked as it is. Roots
// therefore give null, and so does a conversation without a parent.
_AbsDBItemNode *ItemModelMain::sourceNodeOf(_ItemNode *node)
{
    if (!node)
        return nullptr;
    if (node->kind == kNodeChatSession)
        node = node->parent;
    if (!node)
        return nullptr;
    switch (node->kind) {
    case kNodeIOSDevice:
    case kNodeAndroidDevice:
    case kNodeLocalDb:
        return static_cast<_AbsDBItemNode *>(node);
    default:
        return nullptr;
    }
}

// 0 cannot be mistaken for a kind, because the kinds start at 1.
int ItemModelMain::sourceKindOf(_ItemNode *node)
{
    const _AbsDBItemNode *src = sourceNodeOf(node);
    return src ? src->kind : 0;
}

// Each list is searched depth first, each node before its children; the lambda is held in a
// std::function so that it can call itself.
bool ItemModelMain::containsNode(const _ItemNode *node, quint64 serial) const
{
    if (!node)
        return false;
    // Walk the tree rather than read the node: it may be gone.
    std::function<bool(const QList<_ItemNode *> &)> walk = [&](const QList<_ItemNode *> &list) {
        for (const _ItemNode *n : list) {
            // The address is dereferenced only once it is found in the tree. A different serial
            // means another node now has that address, and the first match ends the search either
            // way.
            if (n == node)
                return n->serial == serial;
            if (walk(n->children))
                return true;
        }
        return false;
    };
    return walk(topLevelNodes());
}

// One column and no header: the tree shows only node names.
int ItemModelMain::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant ItemModelMain::headerData(int, Qt::Orientation, int) const
{
    return {};
}

// A chat with more than one handle gets the group icon. A single handle's photo is tried as JPEG,
// then as PNG. No handle, no photo or a photo that cannot be decoded falls back to the contact
// icon. A photo is scaled to 18 pixels high, whereas the resource icons are scaled to 18 pixels
// wide.
QImage ItemModelMain::chatIcon(const _MsgChat *chat)
{
    if (!chat)
        return {};
    if (chat->handles.size() > 1)
        return iconOfWidth(QStringLiteral(":/res/group.png"));
    QImage photo;
    if (chat->handles.size() == 1) {
        const QByteArray &bytes = chat->handles.first()->photo;
        if (!bytes.isEmpty() && !photo.loadFromData(bytes, "JPEG"))
            photo.loadFromData(bytes, "PNG");
    }
    if (photo.isNull())
        return iconOfWidth(QStringLiteral(":/res/contact.png"));
    return photo.scaledToHeight(18, Qt::FastTransformation);
}

// What a row shows of its node's text: a conversation named with
// right-to-left letters, or with names that leave a direction control open,
// takes its names as isolates, so that the numbers and commas around them
// keep their order (the node's text, which the conversation search reads,
// stays plain).
static QString shownText(const AbsTreeItemModel::_ItemNode *node)
{
    // Nodes that are not conversations, and names with neither right-to-left letters nor open
    // direction controls, are shown as stored.
    if (node->kind != kNodeChatSession
        || (!hasRightToLeftLetters(node->text) && directionControlClosers(node->text).isEmpty()))
        return node->text;
    const auto *c = static_cast<const _ChatSessionItemNode *>(node);
    // Without a first chat there is no name to lay out again, so the stored text is kept.
    if (c->chats.isEmpty() || !c->chats.first())
        return node->text;
    return chatDisplayName(*c->chats.first(), false, NameLayout::IsolateRightToLeft);
}

QVariant ItemModelMain::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.column() < 0)
        return {};
    _ItemNode *node = nodeOf(index);
    if (!node)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        // Display and tooltip text come from the same shownText, each passed through its own
        // formatter.
        return itemDisplayText(shownText(node));
    case Qt::ToolTipRole:
        return itemToolTipText(shownText(node));
    case Qt::DecorationRole:
        switch (node->kind) {
        case kNodeDevicesRoot:
            return iconOfWidth(QStringLiteral(":/res/devices.png"));
        case kNodeLocalDbRoot:
            return iconOfWidth(QStringLiteral(":/res/databases.png"));
        case kNodeIOSDevice:
            return iconOfWidth(QStringLiteral(":/res/iphone.png"));
        case kNodeAndroidDevice:
            return iconOfWidth(QStringLiteral(":/res/android.png"));
        case kNodeLocalDb:
            return iconOfWidth(QStringLiteral(":/res/database.png"));
        case kNodeChatSession: {
            const auto *c = static_cast<_ChatSessionItemNode *>(node);
            if (c->chats.isEmpty())
                return {};
            return chatIcon(c->chats.first());
        }
        default:
            return {};
        }
    case Qt::ForegroundRole:
        if (node->kind == kNodeChatSession) {
            const auto *c = static_cast<_ChatSessionItemNode *>(node);
            // Only a conversation's first chat decides the colour; since the limit is negative, an
            // ordinary positive rowid such as 5 never draws red.
            if (!c->chats.isEmpty() && c->chats.first()->ROWID < kRecoveredChatRowidLimit)
                return QColor(255, 0, 0);
        }
        return {};
    case Qt::SizeHintRole:
        return QSize(0, 25);
    default:
        return {};
    }
}

// The serial is read now, while the node is known to exist; a null node keeps serial 0 and
// resolves to null.
TreeNodeRef::TreeNodeRef(ItemModelMain *model, AbsTreeItemModel::_ItemNode *node)
    : m_model(model)
    , m_node(node)
    , m_serial(node ? node->serial : 0)
{ }

AbsTreeItemModel::_ItemNode *TreeNodeRef::resolve() const
{
    // The QPointer turns null when the model is destroyed, so a reference that outlives the model
    // resolves to null instead of walking a deleted tree.
    if (!m_node || !m_model || !m_model->containsNode(m_node, m_serial))
        return nullptr;
    return m_node;
}

QString ItemModelMain::storeFolderOf(const _AbsDBItemNode *node)
{
    if (!node || !node->db)
        return {};
    // The database types are tried by dynamic_cast, IOS6MessageDb first; any other database type
    // gives an empty path.
    if (const auto *db6 = dynamic_cast<const IOS6MessageDb *>(node->db.data()))
        return db6->dataDir().absolutePath();
    // The store folder holds "file-relay" (sms.db lies deep below it).
    if (const auto *db5 = dynamic_cast<const IOS5MessageDb *>(node->db.data()))
        return QFileInfo(db5->fileRelayDir().absolutePath()).absolutePath();
    return {};
}
