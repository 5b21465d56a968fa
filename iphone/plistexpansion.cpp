#include "iphone/plistexpansion.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace plistexpansion {

namespace {

// A binary list: "bplist" and two version bytes, the objects, the table of
// their offsets and a 32-byte trailer (the sizes of an offset and of a
// reference, the count of objects, the top object, where the table starts).
class BinaryList
{
public:
    explicit BinaryList(const QByteArray &bytes)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData()))
        , m_size(quint64(bytes.size()))
    { }

    bool readTrailer()
    {
        if (m_size < 8 + 32)
            return false;
        const quint64 t = m_size - 32;
        m_offsetSize = m_data[t + 6];
        m_refSize = m_data[t + 7];
        m_count = number(t + 8, 8);
        m_top = number(t + 16, 8);
        m_table = number(t + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        // Every object takes a byte at least, so there are never more
        // objects than bytes; that keeps the products below from overflowing.
        if (m_count < 1 || m_count > m_size || m_top >= m_count)
            return false;
        return m_table >= 8 && m_table <= t && m_count * m_offsetSize <= t - m_table;
    }

    quint64 count() const { return m_count; }
    quint64 top() const { return m_top; }

    // What one object is: its own bytes, and where its references lie.
    struct Object
    {
        qint64 bytes = 0;
        quint64 refs = 0; // count of references
        quint64 refsAt = 0;
        bool container = false; // an empty one too
    };

    // False when the object does not lie inside the list.
    bool object(quint64 index, Object &o) const
    {
        const quint64 at = number(m_table + index * m_offsetSize, m_offsetSize);
        if (at < 8 || at >= m_size)
            return false;
        const uchar marker = m_data[at];
        const int type = marker >> 4;
        const int info = marker & 0x0F;
        quint64 content = at + 1;
        quint64 length = quint64(info);
        const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || type == 0xA
                || type == 0xB || type == 0xC || type == 0xD;
        if (counted && info == 0x0F) {
            // The length follows as an integer object of 1, 2, 4 or 8 bytes.
            if (content >= m_size || (m_data[content] & 0xF0) != 0x10)
                return false;
            const int width = 1 << (m_data[content] & 0x0F);
            if (width > 8 || content + 1 + quint64(width) > m_size)
                return false;
            length = number(content + 1, width);
            content += 1 + quint64(width);
        }
        // No length may run past the list: checked before any product.
        if (length > m_size)
            return false;
        quint64 own = 1;
        switch (type) {
        case 0x1: // integer
        case 0x2: // real
            own = quint64(1) << info;
            break;
        case 0x3: // date
            own = 8;
            break;
        case 0x4: // data
        case 0x5: // ASCII text
        case 0x7: // UTF-8 text
            own = length;
            break;
        case 0x6: // UTF-16 text
            own = 2 * length;
            break;
        case 0x8: // uid
            own = quint64(info) + 1;
            break;
        case 0xA: // array
        case 0xB: // ordered set
        case 0xC: // set
            o.refs = length;
            own = length * m_refSize;
            break;
        case 0xD: // dictionary: the keys' references, then the values'
            o.refs = 2 * length;
            own = 2 * length * m_refSize;
            break;
        default: // null, booleans, fill and the unknown: the marker alone
            own = 0;
            content = at;
            break;
        }
        if (own > m_size || content + own > m_size)
            return false;
        o.refsAt = content;
        o.container = type >= 0xA && type <= 0xD;
        o.bytes = o.refs ? 0 : qint64(own ? own : 1);
        return true;
    }

    // The index of the ith reference of an object; count() when it points
    // outside the list.
    quint64 reference(const Object &o, quint64 i) const
    {
        const quint64 ref = number(o.refsAt + i * m_refSize, m_refSize);
        return ref < m_count ? ref : m_count;
    }

private:
    quint64 number(quint64 at, int width) const
    {
        quint64 v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | m_data[at + quint64(i)];
        return v;
    }

    const uchar *m_data;
    quint64 m_size;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_top = 0;
    quint64 m_table = 0;
};

Size unreadable()
{
    Size s;
    s.readable = false;
    return s;
}

bool startsAt(const QByteArray &bytes, qsizetype at, std::string_view text)
{
    return std::string_view(bytes.constData() + at, size_t(bytes.size() - at)).starts_with(text);
}

// An XML list: its values are its tags, its depth that of its array and
// dict elements (comments, CDATA sections and declarations skipped, so no
// text inside them opens or closes one).
Size measureXml(const QByteArray &bytes, const Limits &limits)
{
    Size s;
    s.values = bytes.count('<');
    s.bytes = bytes.size();
    const qint64 depthCap = std::max<qint64>(limits.depth, 0) + 1;
    qint64 open = 0;
    qint64 indentation = 0;
    const qsizetype n = bytes.size();
    const char *d = bytes.constData();
    for (qsizetype i = bytes.indexOf('<'); i >= 0 && i < n; i = bytes.indexOf('<', i + 1)) {
        const char *end = nullptr;
        if (startsAt(bytes, i, "<!--"))
            end = "-->";
        else if (startsAt(bytes, i, "<![CDATA["))
            end = "]]>";
        else if (i + 1 < n && (d[i + 1] == '?' || d[i + 1] == '!'))
            end = ">";
        if (end) {
            const qsizetype at = bytes.indexOf(end, i + 1);
            if (at < 0)
                break;
            i = at;
            continue;
        }
        const bool closing = i + 1 < n && d[i + 1] == '/';
        qsizetype j = i + (closing ? 2 : 1);
        const qsizetype nameAt = j;
        while (j < n && ((d[j] >= 'a' && d[j] <= 'z') || (d[j] >= 'A' && d[j] <= 'Z')))
            ++j;
        const std::string_view name(d + nameAt, size_t(j - nameAt));
        const qsizetype close = bytes.indexOf('>', j);
        if (close < 0)
            break;
        const bool empty = d[close - 1] == '/';
        const bool container = name == "array" || name == "dict";
        if (closing) {
            if (container)
                open = std::max<qint64>(open - 1, 0);
        } else if (name != "plist") {
            indentation += open;
            if (container) {
                s.depth = std::max(s.depth, open + 1);
                if (!empty)
                    ++open;
                if (s.depth >= depthCap)
                    break;
            }
        }
        i = close;
    }
    s.xmlBytes = indentation + kXmlLineBytes * s.values + kXmlBytesPerByte * s.bytes;
    return s;
}

} // namespace

Size measure(const QByteArray &bytes, const Limits &limits)
{
    if (!bytes.startsWith("bplist"))
        return measureXml(bytes, limits);
    BinaryList list(bytes);
    if (!list.readTrailer())
        return unreadable();

    // Counts past a limit are kept at limit + 1: nothing overflows, and the
    // walk ends as soon as any value is known to be too large.
    const qint64 valueCap = std::max<qint64>(limits.values, 0) + 1;
    const qint64 byteCap = std::max<qint64>(limits.bytes, 0) + 1;
    const qint64 depthCap = std::max<qint64>(limits.depth, 0) + 1;
    const qint64 xmlCap = std::max<qint64>(limits.xmlBytes, 0) + 1;
    const auto add = [](qint64 a, qint64 b, qint64 cap) { return std::min(cap, a + b); };

    // A writer puts every object it writes in the list's tree, where each
    // counts once at least: a list of more objects than values allowed is
    // too large whatever its references say. This also bounds what the
    // walk below keeps per object.
    if (list.count() >= quint64(valueCap)) {
        Size s;
        s.values = valueCap;
        return s;
    }

    // What an object holds, every reference counted: its values and their
    // bytes, its depth, and the sum of the levels of its values below it
    // (the indentation its XML takes).
    struct Extent
    {
        qint64 values = 1;
        qint64 bytes = 0;
        qint64 depth = 0;
        qint64 indentation = 0;
    };
    const auto xmlOf = [&](const Extent &e) {
        return std::min(xmlCap,
                        e.indentation + kXmlLineBytes * e.values + kXmlBytesPerByte * e.bytes);
    };
    const auto sizeOf = [&](const Extent &e) {
        Size s;
        s.values = e.values;
        s.bytes = e.bytes;
        s.depth = e.depth;
        s.xmlBytes = xmlOf(e);
        return s;
    };
    const auto tooLarge = [&](const Extent &e) {
        return e.values >= valueCap || e.bytes >= byteCap || e.depth >= depthCap
                || xmlOf(e) >= xmlCap;
    };

    enum : uchar { Unseen, Open, Done };
    const quint64 n = list.count();
    std::vector<uchar> state(n, Unseen);
    std::vector<Extent> extents(n);

    struct Frame
    {
        quint64 index;
        BinaryList::Object object;
        quint64 next = 0;
        Extent extent {1, 0, 1, 0};
    };
    std::vector<Frame> stack;

    // Adds a child's extent to its container's, one level below it.
    const auto merge = [&](Extent &into, const Extent &child) {
        into.values = add(into.values, child.values, valueCap);
        into.bytes = add(into.bytes, child.bytes, byteCap);
        into.depth = std::max(into.depth, std::min(depthCap, child.depth + 1));
        into.indentation
                = add(into.indentation, add(child.indentation, child.values, xmlCap), xmlCap);
    };

    // Enters an object: a leaf (an empty container too) is done at once, a
    // container is walked.
    const auto enter = [&](quint64 index) -> bool {
        BinaryList::Object o;
        if (!list.object(index, o))
            return false;
        if (o.refs == 0) {
            state[index] = Done;
            extents[index] = Extent {1, std::min(byteCap, o.bytes), o.container ? 1 : 0, 0};
            return true;
        }
        state[index] = Open;
        stack.push_back(Frame {index, o});
        return true;
    };

    if (!enter(list.top()))
        return unreadable();
    if (stack.empty())
        return sizeOf(extents[list.top()]);
    while (!stack.empty()) {
        // Containers open inside one another: the outermost is at least as
        // deep as their count.
        if (qint64(stack.size()) >= depthCap) {
            Extent e = stack.front().extent;
            e.depth = depthCap;
            return sizeOf(e);
        }
        Frame &f = stack.back();
        if (f.next < f.object.refs) {
            const quint64 child = list.reference(f.object, f.next++);
            if (child >= n || state[child] == Open)
                return unreadable(); // outside the list, or inside itself
            if (state[child] == Unseen) {
                if (!enter(child))
                    return unreadable();
                if (state[child] == Open)
                    continue; // f may have moved with the stack
            }
            merge(f.extent, extents[child]);
            if (tooLarge(f.extent))
                return sizeOf(f.extent);
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        state[done.index] = Done;
        extents[done.index] = done.extent;
        if (stack.empty())
            return sizeOf(done.extent);
        Frame &parent = stack.back();
        merge(parent.extent, done.extent);
        if (tooLarge(parent.extent))
            return sizeOf(parent.extent);
    }
    return Size();
}

} // namespace plistexpansion
