#include "store/msgdataset.h"

#include "store/largeblocks.h"

#include <QHash>
#include <QMutex>

#include <mutex>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// Decimal keys of the row ids below kKeyRange, made a page at a time on
// first use and kept for the rest of the process (the strings handed out
// refer to them). The keys of a page stand side by side, each in a slot as
// wide as the page's longest key, without a terminating zero: a key's
// length is the number of its digits. Small pages, so that a load pays for
// little more than the keys it uses.
constexpr qint64 kKeysPerPage = 1 << 12;
constexpr qint64 kKeyPages = 1 << 12;
constexpr qint64 kKeyRange = kKeysPerPage * kKeyPages; // 16,777,216: 8 digits at most

// The number of decimal digits of n, 0 <= n < kKeyRange.
int decimalDigits(qint64 n)
{
    int digits = 1;
    for (qint64 bound = 10; n >= bound; bound *= 10)
        ++digits;
    return digits;
}

std::atomic<const char16_t *> keyPages[kKeyPages];

const char16_t *keyPage(qint64 page)
{
    if (const char16_t *p = keyPages[page].load(std::memory_order_acquire))
        return p;
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    if (const char16_t *p = keyPages[page].load(std::memory_order_relaxed))
        return p;
    const qint64 first = page * kKeysPerPage;
    const int slot = decimalDigits(first + kKeysPerPage - 1);
    auto *made = new char16_t[size_t(kKeysPerPage * slot)];
    for (qint64 i = 0; i < kKeysPerPage; ++i) {
        qint64 n = first + i;
        char16_t *at = made + i * slot + decimalDigits(n);
        do {
            *--at = char16_t(u'0' + n % 10);
            n /= 10;
        } while (n);
    }
    keyPages[page].store(made, std::memory_order_release);
    return made;
}

// Message records are made in blocks that grow with the set, from a few
// records to as many as fill one huge block.
constexpr qsizetype kFirstBlock = 16;
constexpr qsizetype kLargestBlock = qsizetype(LargeBlocks::kHugeBlockBytes / sizeof(_MsgMessage));
static_assert(alignof(_MsgMessage) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

size_t messageBlockBytes(qsizetype capacity)
{
    return capacity == kLargestBlock ? LargeBlocks::kHugeBlockBytes
                                     : sizeof(_MsgMessage) * size_t(capacity);
}

// Whether every byte is ASCII, eight at a time.
bool isAscii(const char *p, qsizetype n)
{
    quint64 any = 0;
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 w;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i)
        any |= quint8(p[i]);
    return (any & 0x8080808080808080ULL) == 0;
}

} // namespace

// The texts and bytes of the set's records, laid out in blocks as Qt lays
// out its own: a header (reference count, capacity) followed by the
// elements and a terminating zero. The blocks hold one reference to every
// value they hand out, so the count never falls to zero while they stand
// and Qt never frees or grows a value in place (any change copies it
// first). When the set goes, a value that someone else still holds keeps
// its block, and that reference, until a later set finds it free.
class _MsgDataSet::ValueBlocks
{
public:
    ValueBlocks() = default;
    ValueBlocks(const ValueBlocks &) = delete;
    ValueBlocks &operator=(const ValueBlocks &) = delete;
    ~ValueBlocks()
    {
        release(m_texts, sizeof(char16_t));
        release(m_bytes, sizeof(char));
    }

    // Values longer than this take an allocation of their own.
    static constexpr qsizetype kLongest = 2048;

    // A header with room for n elements of the given size and the zero.
    QArrayData *take(bool text, qsizetype n)
    {
        std::vector<Block> &blocks = text ? m_texts : m_bytes;
        const qsizetype need = entrySize(n, text ? sizeof(char16_t) : sizeof(char));
        if (blocks.empty() || blocks.back().used + need > blocks.back().size) {
            Block b;
            // Twice the last one, up to a huge block.
            b.size = blocks.empty() ? kFirstBlockSize
                                    : std::min(blocks.back().size * 2, kLargestBlockSize);
            b.base = static_cast<char *>(LargeBlocks::take(size_t(b.size)));
            blocks.push_back(b);
        }
        Block &b = blocks.back();
        auto *d = new (b.base + b.used) QArrayData;
        d->ref_.storeRelaxed(2); // the value's and the block's
        d->flags = {};
        d->alloc = n;
        b.used += need;
        return d;
    }
    // Gives back the end of the last value taken, now that it needs only n
    // elements.
    void shrinkLast(bool text, QArrayData *d, qsizetype n)
    {
        const size_t elem = text ? sizeof(char16_t) : sizeof(char);
        Block &b = (text ? m_texts : m_bytes).back();
        b.used -= entrySize(d->alloc, elem) - entrySize(n, elem);
        d->alloc = n;
    }

private:
    static constexpr qsizetype kFirstBlockSize = 64 * 1024;
    static constexpr qsizetype kLargestBlockSize = qsizetype(LargeBlocks::kHugeBlockBytes);
    static_assert(kLargestBlockSize % kFirstBlockSize == 0);
    struct Block
    {
        char *base = nullptr;
        qsizetype used = 0;
        qsizetype size = 0;
    };
    static qsizetype entrySize(qsizetype n, size_t elem)
    {
        return (qsizetype(sizeof(QArrayData)) + (n + 1) * qsizetype(elem) + 7) & ~qsizetype(7);
    }
    // Whether a value of the block is still held elsewhere.
    static bool held(const Block &b, size_t elem)
    {
        for (qsizetype at = 0; at < b.used;) {
            auto *d = reinterpret_cast<QArrayData *>(b.base + at);
            // 1: only the block's own reference is left; nobody can take
            // a new one then.
            if (d->ref_.loadAcquire() != 1)
                return true;
            at += entrySize(d->alloc, elem);
        }
        return false;
    }
    // Blocks of sets gone whose values were still held then, looked at
    // again whenever a set goes: one is freed once nobody holds its values.
    struct Orphan
    {
        Block block;
        size_t elem;
    };
    // Never destroyed: values may still be held while the program ends
    // (a model's copy torn down after the statics), and their blocks stay
    // reachable from here.
    static std::vector<Orphan> &orphans()
    {
        static auto *list = new std::vector<Orphan>;
        return *list;
    }
    static QBasicMutex orphanMutex;
    static void release(std::vector<Block> &blocks, size_t elem)
    {
        std::vector<Orphan> kept;
        for (Block &b : blocks) {
            if (held(b, elem))
                kept.push_back({b, elem});
            else
                LargeBlocks::release(b.base, size_t(b.size));
        }
        const std::lock_guard<QBasicMutex> lock(orphanMutex);
        std::vector<Orphan> &list = orphans();
        std::erase_if(list, [](const Orphan &o) {
            if (held(o.block, o.elem))
                return false;
            LargeBlocks::release(o.block.base, size_t(o.block.size));
            return true;
        });
        list.insert(list.end(), kept.begin(), kept.end());
    }
    std::vector<Block> m_texts;
    std::vector<Block> m_bytes;
};

QString messageKey(qint64 rowid)
{
    if (rowid < 0 || rowid >= kKeyRange)
        return QString::number(rowid);
    const qint64 page = rowid / kKeysPerPage;
    const int slot = decimalDigits(page * kKeysPerPage + kKeysPerPage - 1);
    const char16_t *key = keyPage(page) + (rowid % kKeysPerPage) * slot;
    return QString::fromRawData(reinterpret_cast<const QChar *>(key), decimalDigits(rowid));
}

_MsgDataSet::~_MsgDataSet()
{
    qDeleteAll(attachments);
    for (_MsgMessage *m : std::as_const(messages)) {
        if (!ownsMessage(m))
            delete m;
    }
    for (MessageBlock &b : m_messageBlocks) {
        std::destroy_n(b.records, b.used);
        LargeBlocks::release(b.records, messageBlockBytes(b.capacity));
    }
    qDeleteAll(handles);
    qDeleteAll(chats);
}

QBasicMutex _MsgDataSet::ValueBlocks::orphanMutex;

QString _MsgDataSet::keepText(QByteArrayView utf8)
{
    const qsizetype n = utf8.size();
    if (n == 0 || n > ValueBlocks::kLongest)
        return QString::fromUtf8(utf8); // null, empty, or long
    if (!m_values)
        m_values = std::make_unique<ValueBlocks>();
    // UTF-8 never takes fewer bytes than UTF-16 takes units.
    QArrayData *d = m_values->take(true, n);
    auto *data = reinterpret_cast<char16_t *>(reinterpret_cast<char *>(d) + sizeof(QArrayData));
    qsizetype len = n;
    if (isAscii(utf8.data(), n)) {
        for (qsizetype i = 0; i < n; ++i)
            data[i] = char16_t(uchar(utf8[i]));
    } else {
        const QString decoded = QString::fromUtf8(utf8);
        len = decoded.size();
        std::memcpy(data, decoded.constData(), size_t(len) * sizeof(char16_t));
        if (len < n)
            m_values->shrinkLast(true, d, len);
    }
    data[len] = u'\0';
    return QString(QStringPrivate(static_cast<QTypedArrayData<char16_t> *>(d), data, len));
}

QByteArray _MsgDataSet::keepBytes(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (bytes.isNull() || n <= 0)
        return QByteArray();
    if (n > ValueBlocks::kLongest)
        return bytes.toByteArray();
    if (!m_values)
        m_values = std::make_unique<ValueBlocks>();
    QArrayData *d = m_values->take(false, n);
    char *data = reinterpret_cast<char *>(d) + sizeof(QArrayData);
    std::memcpy(data, bytes.data(), size_t(n));
    data[n] = '\0';
    return QByteArray(QByteArrayData(static_cast<QTypedArrayData<char> *>(d), data, n));
}

_MsgMessage *_MsgDataSet::newMessage()
{
    if (m_messageBlocks.empty() || m_messageBlocks[m_openBlock].used
                == m_messageBlocks[m_openBlock].capacity) {
        MessageBlock b;
        b.capacity = std::clamp(m_messagesMade, kFirstBlock, kLargestBlock);
        b.records = static_cast<_MsgMessage *>(LargeBlocks::take(messageBlockBytes(b.capacity)));
        const auto at = std::upper_bound(m_messageBlocks.begin(), m_messageBlocks.end(), b,
                                         [](const MessageBlock &x, const MessageBlock &y) {
                                             return std::less<>()(x.records, y.records);
                                         });
        const auto placed = m_messageBlocks.insert(at, b);
        m_openBlock = size_t(placed - m_messageBlocks.begin());
    }
    MessageBlock &b = m_messageBlocks[m_openBlock];
    _MsgMessage *m = new (b.records + b.used) _MsgMessage;
    ++b.used;
    ++m_messagesMade;
    return m;
}

void _MsgDataSet::discardMessage(_MsgMessage *m)
{
    if (!m)
        return;
    if (ownsMessage(m))
        *m = _MsgMessage(); // its texts go now, its place with the set
    else
        delete m;
}

bool _MsgDataSet::ownsMessage(const _MsgMessage *m) const
{
    // The last block that starts at or before m.
    auto it = std::upper_bound(m_messageBlocks.begin(), m_messageBlocks.end(), m,
                               [](const _MsgMessage *p, const MessageBlock &b) {
                                   return std::less<>()(p, b.records);
                               });
    if (it == m_messageBlocks.begin())
        return false;
    --it;
    return std::less<>()(m, it->records + it->used);
}

void MsgDataSet::reset()
{
    m_set = QSharedPointer<_MsgDataSet>::create();
}

QList<ChatSession> MsgDataSet::chatSessions() const
{
    QList<ChatSession> sessions;
    if (!m_set)
        return sessions;
    QHash<QString, qsizetype> byIdentifier;
    for (_MsgChat *chat : std::as_const(m_set->chats)) {
        auto it = byIdentifier.constFind(chat->chat_identifier);
        if (it == byIdentifier.constEnd()) {
            byIdentifier.insert(chat->chat_identifier, sessions.size());
            sessions.append(ChatSession {{chat}, chat->lastDate});
        } else {
            ChatSession &s = sessions[*it];
            s.chats.append(chat);
            if (chat->lastDate > s.lastDate)
                s.lastDate = chat->lastDate;
        }
    }
    return sessions;
}

bool sessionNewerFirst(const ChatSession &a, const ChatSession &b)
{
    if (a.lastDate != b.lastDate)
        return a.lastDate > b.lastDate;
    const QString ka = a.chats.isEmpty() ? QString() : a.chats.first()->chat_identifier;
    const QString kb = b.chats.isEmpty() ? QString() : b.chats.first()->chat_identifier;
    return ka < kb;
}

bool chatNewerFirst(const _MsgChat *a, const _MsgChat *b)
{
    if (a->lastDate != b->lastDate)
        return a->lastDate > b->lastDate;
    return a->ROWID < b->ROWID;
}

void registerRecordMetaTypes()
{
    qRegisterMetaType<HandleItem>("HandleItem");
}
