/*
 * Wraps CoreFoundation values for the rest of the program, calling each library function through a
 * pointer looked up by name at the moment of use, so an operation yields an empty or default
 * result instead of crashing when a symbol cannot be found. CFType shares one CFRefHolder among
 * its copies, and the holder releases the reference once, when the last copy goes, and only if it
 * owns it. Factories build strings, data, numbers, dates, containers and property lists; accessors
 * check the value's type ID before reading it. deepCopy, extent and toShortXml walk nested arrays
 * and dictionaries with an explicit stack of Visit records rather than by recursion.
 */
#include "iphone/cftype.h"

#include "iphone/applelibrary.h"

#include <QDate>
#include <QFile>
#include <QTime>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {

using CFAllocatorRef = const void *;
using CFErrorRef = void *;
using Boolean = unsigned char;

// Laid out as the library lays out a range, because it is passed by value into the string and data
// calls.
struct CFRange
{
    CFIndex location;
    CFIndex length;
};

// Laid out as the library's Gregorian date, passed and returned by value. The fields must keep
// this order and these widths, or every date conversion reads the wrong bytes.
struct CFGregorianDate
{
    int32_t year;
    int8_t month;
    int8_t day;
    int8_t hour;
    int8_t minute;
    double second;
};

// The library's encoding value for UTF-8. Every string conversion in this file passes it, so
// CFType text always crosses the boundary as UTF-8.
constexpr uint32_t kCFStringEncodingUTF8 = 0x08000100;

// Resolves a library function by name into the pointer type Fn. The result may be null, and every
// caller checks it before calling.
template<typename Fn> Fn cf(const char *name)
{
    return mobiledevice_cf_function<Fn>(name);
}

// Without a resolved CFRelease this does nothing, and the reference stays alive.
void release(CFTypeRef ref)
{
    if (auto fn = cf<void (*)(CFTypeRef)>("CFRelease"))
        fn(ref);
}

// A call-back table of the library, looked up on first use and kept for the
// life of the process. A lookup that finds nothing (the library not loaded
// yet) is not kept, so a later use after loading still finds the table.
const void *callBackTable(std::atomic<const void *> &slot, const char *name)
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the table it points to. Two threads may both look the table up at once; both store the
    // same address.
    const void *table = slot.load(std::memory_order_acquire);
    if (!table) {
        table = mobiledevice_resolve_cf(name);
        if (table)
            slot.store(table, std::memory_order_release);
    }
    return table;
}

// Each of these three functions has its own static slot, so each table is looked up and cached on
// its own.
const void *dictionaryKeyCallBacks()
{
    static std::atomic<const void *> slot {nullptr};
    return callBackTable(slot, "kCFTypeDictionaryKeyCallBacks");
}

const void *dictionaryValueCallBacks()
{
    static std::atomic<const void *> slot {nullptr};
    return callBackTable(slot, "kCFTypeDictionaryValueCallBacks");
}

const void *arrayCallBacks()
{
    static std::atomic<const void *> slot {nullptr};
    return callBackTable(slot, "kCFTypeArrayCallBacks");
}

// Creates a number from the bytes at value, read as the given library type code. The result is
// owned, so the number is released when its last CFType copy goes.
CFType number(int type, const void *value)
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFIndex, const void *)>("CFNumberCreate");
    return fn ? CFType(fn(nullptr, type, value), true) : CFType();
}

} // namespace

// Only a reference taken as owned is released, so one adopted without ownership (a shared boolean,
// or a retain that could not be made) is never released here.
CFRefHolder::~CFRefHolder()
{
    if (owned && ref)
        release(ref);
}

// Copies of this CFType share the holder, so copying never retains and the reference is released
// once.
CFType::CFType(CFTypeRef ref, bool owned)
    : holder(QSharedPointer<CFRefHolder>::create(ref, owned))
{ }

CFType::~CFType() = default;

// Retains ref so the result stays valid on its own, even after its container lets it go. If
// CFRetain cannot be found, the value is held without ownership and without a retain.
CFType CFType::retained(CFTypeRef ref)
{
    if (!ref)
        return {};
    auto retain = cf<CFTypeRef (*)(CFTypeRef)>("CFRetain");
    if (!retain)
        return CFType(ref, false);
    return CFType(retain(ref), true);
}

// Converts through UTF-8 bytes with no byte-order mark. An empty QString still makes an empty
// library string, as long as the function resolves.
CFType CFType::fromString(const QString &text)
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, const uint8_t *, CFIndex, uint32_t, Boolean)>(
            "CFStringCreateWithBytes");
    if (!fn)
        return {};
    const QByteArray utf8 = text.toUtf8();
    return CFType(fn(nullptr, reinterpret_cast<const uint8_t *>(utf8.constData()), utf8.size(),
                     kCFStringEncodingUTF8, false),
                  true);
}

// The library copies the bytes, so the QByteArray may go away afterwards.
CFType CFType::fromByteArray(const QByteArray &bytes)
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, const uint8_t *, CFIndex)>("CFDataCreate");
    if (!fn)
        return {};
    return CFType(fn(nullptr, reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size()),
                  true);
}

// Each overload passes the code matching its argument's width, and the value is read from the
// argument's own address. The type code and the C++ type must stay paired, or the library reads
// the wrong number of bytes.
CFType CFType::fromNumber(qint8 value)
{
    return number(1, &value);
}
CFType CFType::fromNumber(qint16 value)
{
    return number(2, &value);
}
CFType CFType::fromNumber(qint32 value)
{
    return number(3, &value);
}
CFType CFType::fromNumber(qint64 value)
{
    return number(4, &value);
}
CFType CFType::fromNumber(float value)
{
    return number(5, &value);
}
CFType CFType::fromNumber(double value)
{
    return number(6, &value);
}
CFType CFType::fromNumber(long value)
{
    return number(14, &value);
}

// The symbol names a variable that holds the shared boolean, so it is dereferenced once. That
// shared value is never created or released here, so it is held without ownership.
CFType CFType::fromBool(bool value)
{
    auto datum = static_cast<const CFTypeRef *>(
            mobiledevice_resolve_cf(value ? "kCFBooleanTrue" : "kCFBooleanFalse"));
    return datum ? CFType(*datum, false) : CFType();
}

// Takes the calendar fields of dateTime exactly as they are, with no time zone passed and
// milliseconds dropped. For example, 12:30:45.900 becomes 45 seconds.
CFType CFType::fromDateTime(const QDateTime &dateTime)
{
    auto toAbsolute
            = cf<double (*)(CFGregorianDate, CFTimeZoneRef)>("CFGregorianDateGetAbsoluteTime");
    auto create = cf<CFTypeRef (*)(CFAllocatorRef, double)>("CFDateCreate");
    if (!toAbsolute || !create || !dateTime.isValid())
        return {};
    const QDate d = dateTime.date();
    const QTime t = dateTime.time();
    const CFGregorianDate g {int32_t(d.year()), int8_t(d.month()),  int8_t(d.day()),
                             int8_t(t.hour()),  int8_t(t.minute()), double(t.second())};
    return CFType(create(nullptr, toAbsolute(g, nullptr)), true);
}

CFType CFType::newDictionary()
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFIndex, const void *, const void *)>(
            "CFDictionaryCreateMutable");
    const void *keys = dictionaryKeyCallBacks();
    const void *values = dictionaryValueCallBacks();
    // Without the library's tables the dictionary would not keep its entries.
    if (!fn || !keys || !values)
        return {};
    // Capacity 0 means the dictionary has no fixed limit. The tables make the dictionary retain
    // its keys and values.
    return CFType(fn(nullptr, 0, keys, values), true);
}

CFType CFType::newArray()
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFIndex, const void *)>("CFArrayCreateMutable");
    const void *callBacks = arrayCallBacks();
    if (!fn || !callBacks)
        return {};
    // Capacity 0 and the array's call-back table, as for dictionaries: the array retains the
    // values appended to it.
    return CFType(fn(nullptr, 0, callBacks), true);
}

CFType CFType::fromPropertyListBytes(const QByteArray &bytes)
{
    // Options 0 asks for an immutable result. The detected format is written into format and then
    // ignored.
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFTypeRef, unsigned long, CFIndex *, CFErrorRef *)>(
            "CFPropertyListCreateWithData");
    const CFType data = fromByteArray(bytes);
    if (!fn || data.isEmpty())
        return {};
    CFIndex format = 0;
    CFErrorRef error = nullptr;
    CFType result(fn(nullptr, data.ref(), 0, &format, &error), true);
    // The library hands the error over to the caller, so it is released here without being read.
    // The caller sees only the result, which holds nothing on failure.
    if (error)
        release(error);
    return result;
}

CFType CFType::fromPropertyListFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty CFType, just as bytes that do not parse do.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return fromPropertyListBytes(file.readAll());
}

namespace {

// The library's functions that walk a value's containers, looked up once per
// walk: a walk may visit millions of values.
struct Containers
{
    // Any symbol that cannot be found leaves its member null or 0, and ok false. Every walk checks
    // ok before it calls any member.
    Containers()
    {
        const auto typeId = [](const char *name) {
            auto fn = cf<CFTypeID (*)()>(name);
            return fn ? fn() : CFTypeID(0);
        };
        typeOf = cf<CFTypeID (*)(CFTypeRef)>("CFGetTypeID");
        arrayType = typeId("CFArrayGetTypeID");
        dictionaryType = typeId("CFDictionaryGetTypeID");
        arrayCount = cf<CFIndex (*)(CFTypeRef)>("CFArrayGetCount");
        arrayAt = cf<CFTypeRef (*)(CFTypeRef, CFIndex)>("CFArrayGetValueAtIndex");
        dictionaryCount = cf<CFIndex (*)(CFTypeRef)>("CFDictionaryGetCount");
        entries = cf<void (*)(CFTypeRef, const void **, const void **)>(
                "CFDictionaryGetKeysAndValues");
        ok = typeOf && arrayType && dictionaryType && arrayCount && arrayAt && dictionaryCount
                && entries;
    }

    bool isArray(CFTypeRef ref) const { return typeOf(ref) == arrayType; }
    bool isDictionary(CFTypeRef ref) const { return typeOf(ref) == dictionaryType; }
    CFIndex count(CFTypeRef ref) const
    {
        // Gives 0 for a value that is neither an array nor a dictionary, so a Visit of a scalar
        // has nothing to walk.
        return isArray(ref) ? arrayCount(ref) : isDictionary(ref) ? dictionaryCount(ref) : 0;
    }
    // A dictionary's keys and values, in the library's order.
    void keysAndValues(CFTypeRef ref, std::vector<const void *> &keys,
                       std::vector<const void *> &values) const
    {
        const CFIndex n = dictionaryCount(ref);
        // A negative count from the library is clamped to 0, so no vector is sized from it.
        keys.assign(size_t(qMax<CFIndex>(n, 0)), nullptr);
        values.assign(keys.size(), nullptr);
        if (n > 0)
            entries(ref, keys.data(), values.data());
    }

    bool ok = false;
    CFTypeID (*typeOf)(CFTypeRef) = nullptr;
    CFTypeID arrayType = 0;
    CFTypeID dictionaryType = 0;
    CFIndex (*arrayCount)(CFTypeRef) = nullptr;
    CFTypeRef (*arrayAt)(CFTypeRef, CFIndex) = nullptr;
    CFIndex (*dictionaryCount)(CFTypeRef) = nullptr;
    void (*entries)(CFTypeRef, const void **, const void **) = nullptr;
};

// A container being walked: its entries and the next one to visit.
struct Visit
{
    // The container walked. It is borrowed: the walk holds its own reference higher up.
    CFTypeRef ref = nullptr;
    bool dictionary = false;
    CFIndex count = 0;
    CFIndex next = 0;
    std::vector<const void *> keys;
    std::vector<const void *> values;
    CFTypeRef copy = nullptr; // deepCopy: the new container

    // A dictionary's entries are copied out once, so each step reads them by index instead of
    // calling the library again.
    Visit(const Containers &c, CFTypeRef ref)
        : ref(ref)
        , dictionary(c.isDictionary(ref))
        , count(c.count(ref))
    {
        if (dictionary)
            c.keysAndValues(ref, keys, values);
        // For a dictionary, the count comes from the copied vectors, so next never indexes past
        // them. Arrays keep the library's count and fetch each element by index.
        count = dictionary ? CFIndex(values.size()) : count;
    }
    // Arrays have no keys, and null tells the walkers to write or count no key.
    CFTypeRef key() const { return dictionary ? keys[size_t(next)] : nullptr; }
    CFTypeRef value(const Containers &c) const
    {
        return dictionary ? values[size_t(next)] : c.arrayAt(ref, next);
    }
};

} // namespace

// Copies every array and dictionary of value into new mutable containers. Scalars are shared by
// retaining them, not duplicated.
CFType CFType::deepCopy(const CFType &value)
{
    const Containers c;
    auto retain = cf<CFTypeRef (*)(CFTypeRef)>("CFRetain");
    auto newArray
            = cf<CFTypeRef (*)(CFAllocatorRef, CFIndex, const void *)>("CFArrayCreateMutable");
    auto newDictionary = cf<CFTypeRef (*)(CFAllocatorRef, CFIndex, const void *, const void *)>(
            "CFDictionaryCreateMutable");
    auto append = cf<void (*)(CFTypeRef, CFTypeRef)>("CFArrayAppendValue");
    auto set = cf<void (*)(CFTypeRef, CFTypeRef, CFTypeRef)>("CFDictionarySetValue");
    const void *arrayTable = arrayCallBacks();
    const void *keyTable = dictionaryKeyCallBacks();
    const void *valueTable = dictionaryValueCallBacks();
    // When any function or table is missing, nothing is copied at all, rather than a copy that is
    // partly shallow.
    if (value.isEmpty() || !c.ok || !retain || !newArray || !newDictionary || !append || !set
        || !arrayTable || !keyTable || !valueTable)
        return {};
    // Scalars never change: the copy holds them as they are.
    const auto isContainer = [&c](CFTypeRef ref) { return c.isArray(ref) || c.isDictionary(ref); };
    if (!isContainer(value.ref()))
        return retained(value.ref());
    const auto newContainer = [&](CFTypeRef like) {
        return c.isArray(like) ? newArray(nullptr, 0, arrayTable)
                               : newDictionary(nullptr, 0, keyTable, valueTable);
    };
    std::vector<Visit> stack;
    stack.emplace_back(c, value.ref());
    // The top copy is owned by result, which releases the whole partial copy if the walk returns
    // early.
    stack.back().copy = newContainer(value.ref());
    const CFType result(stack.back().copy, true);
    // The containers being copied: one inside itself has no copy.
    std::unordered_set<CFTypeRef> open {value.ref()};
    while (!stack.empty()) {
        Visit &v = stack.back();
        if (v.next == v.count) {
            open.erase(v.ref);
            stack.pop_back();
            continue;
        }
        const CFTypeRef key = v.key();
        const CFTypeRef element = v.value(c);
        // The target and the kind are read before the push below, because emplace_back can move
        // the vector and leave v dangling.
        const CFTypeRef into = v.copy;
        const bool dictionary = v.dictionary;
        ++v.next;
        if (!element)
            continue;
        CFTypeRef copy = nullptr;
        if (isContainer(element)) {
            // The element is already open on this path, so the structure is a cycle and the copy
            // would never end. The empty result releases what was built.
            if (!open.insert(element).second)
                return {};
            // The new child is inserted into its parent before its own entries are filled. This
            // works because the parent holds the child by reference, and the child is filled when
            // its Visit reaches the top of the stack.
            copy = newContainer(element);
            stack.emplace_back(c, element); // v is no longer valid
            stack.back().copy = copy;
        } else {
            copy = retain(element);
        }
        // The container holds its own reference: ours goes with copyHolder.
        const CFType copyHolder(copy, true);
        if (dictionary)
            set(into, key, copy);
        else
            append(into, copy);
    }
    return result;
}

// Counts values, with keys counted as values too, and estimates their bytes. Strings count as
// UTF-8 bytes, data as its length, numbers and dates as 8 each, booleans as 1, and containers as
// nothing beyond their entries.
CFType::Extent CFType::extent(qint64 maxValues) const
{
    Extent e;
    const Containers c;
    if (isEmpty() || !c.ok)
        return e;
    auto stringBytes = cf<CFIndex (*)(CFTypeRef, CFRange, uint32_t, uint8_t, Boolean, uint8_t *,
                                      CFIndex, CFIndex *)>("CFStringGetBytes");
    auto stringLength = cf<CFIndex (*)(CFTypeRef)>("CFStringGetLength");
    auto dataLength = cf<CFIndex (*)(CFTypeRef)>("CFDataGetLength");
    const auto typeId = [](const char *name) {
        auto fn = cf<CFTypeID (*)()>(name);
        return fn ? fn() : CFTypeID(0);
    };
    const CFTypeID stringType = typeId("CFStringGetTypeID");
    const CFTypeID dataType = typeId("CFDataGetTypeID");
    const CFTypeID numberType = typeId("CFNumberGetTypeID");
    const CFTypeID dateType = typeId("CFDateGetTypeID");
    const CFTypeID boolType = typeId("CFBooleanGetTypeID");
    // One value: counted, and a container's entries put on the stack.
    std::vector<Visit> stack;
    // A container is counted here and then pushed, so its entries are counted when the loop
    // reaches it.
    const auto visit = [&](CFTypeRef v) {
        ++e.values;
        const CFTypeID type = c.typeOf(v);
        if (type == c.arrayType || type == c.dictionaryType) {
            stack.emplace_back(c, v);
        } else if (type == stringType && stringBytes && stringLength) {
            CFIndex used = 0;
            // A null buffer makes the call only measure, storing the UTF-8 byte count in used.
            // Characters that cannot be converted count as the single loss byte.
            stringBytes(v, {0, stringLength(v)}, kCFStringEncodingUTF8, '?', false, nullptr, 0,
                        &used);
            e.bytes += used;
        } else if (type == dataType && dataLength) {
            e.bytes += dataLength(v);
        } else if (type == numberType || type == dateType) {
            e.bytes += 8;
        } else if (type == boolType) {
            e.bytes += 1;
        }
    };
    visit(ref());
    // The limit is checked once per entry, and one entry visits both a key and a value. The count
    // can therefore end up to two above maxValues; with maxValues 0, only the root is counted.
    while (!stack.empty() && e.values <= maxValues) {
        Visit &v = stack.back();
        if (v.next == v.count) {
            stack.pop_back();
            continue;
        }
        const CFTypeRef key = v.key();
        const CFTypeRef element = v.value(c);
        ++v.next; // v is no longer valid once visit has pushed
        if (key)
            visit(key);
        if (element)
            visit(element);
    }
    return e;
}

// Writes value as a plist XML document, cutting the walk short once the output would be longer
// than maxCharacters. The cut is made on bytes first and on characters at the end.
QString CFType::toShortXml(qsizetype maxCharacters) const
{
    const Containers c;
    if (isEmpty() || !c.ok || maxCharacters <= 0)
        return {};
    // A character takes four bytes of UTF-8 at most: once the text holds
    // this many bytes, it holds the characters shown.
    const qsizetype budget = 4 * maxCharacters;
    // The fixed plist XML header. It is written before the walk and counts toward the budget.
    QByteArray out
            = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
              "\"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    // Only &, < and > are escaped. That is enough inside element text, because the output places
    // no text inside attributes.
    const auto escaped = [&out](const QByteArray &text) {
        for (const char ch : text) {
            if (ch == '&')
                out += "&amp;";
            else if (ch == '<')
                out += "&lt;";
            else if (ch == '>')
                out += "&gt;";
            else
                out += ch;
        }
    };
    // A text cut to what can still be shown.
    const auto text = [&](CFTypeRef ref) {
        CFType s = retained(ref);
        auto fn = cf<CFIndex (*)(CFTypeRef, CFRange, uint32_t, uint8_t, Boolean, uint8_t *, CFIndex,
                                 CFIndex *)>("CFStringGetBytes");
        // At most budget UTF-16 units are read, and 4 bytes are reserved for each. For example, a
        // 1,000,000-character string with maxCharacters 100 converts only 400 units into at most
        // 1,600 bytes.
        const CFIndex n = qMin<CFIndex>(s.length(), budget);
        QByteArray bytes(qsizetype(n) * 4, Qt::Uninitialized);
        CFIndex used = 0;
        if (fn && n > 0)
            fn(ref, {0, n}, kCFStringEncodingUTF8, '?', false,
               reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &used);
        bytes.truncate(qsizetype(used));
        return bytes;
    };
    std::vector<Visit> stack;
    std::vector<int> depths;
    const auto line = [&out](int depth) { out.append(QByteArray(depth, '\t')); };
    // One value at its depth: a scalar whole, a container's opening tag.
    const auto write = [&](CFTypeRef ref, int depth) {
        line(depth);
        if (c.isArray(ref) || c.isDictionary(ref)) {
            const char *name = c.isArray(ref) ? "array" : "dict";
            // An empty container becomes one self-closing tag and is never pushed, so it needs no
            // closing tag later.
            if (c.count(ref) <= 0) {
                out += '<' + QByteArray(name) + "/>\n";
                return;
            }
            out += '<' + QByteArray(name) + ">\n";
            stack.emplace_back(c, ref);
            depths.push_back(depth);
            return;
        }
        const CFType v = retained(ref);
        if (v.isString()) {
            out += "<string>";
            escaped(text(ref));
            out += "</string>\n";
        } else if (v.isBool()) {
            out += v.toBool() ? "<true/>\n" : "<false/>\n";
        } else if (v.isNumber()) {
            auto type = cf<CFIndex (*)(CFTypeRef)>("CFNumberGetType");
            const CFIndex t = type ? type(ref) : 0;
            // These number type codes are written as real values with 17 significant digits, and
            // every other code as a 64-bit integer.
            if (t == 5 || t == 6 || t == 12 || t == 13 || t == 16)
                out += "<real>" + QByteArray::number(v.toDouble(), 'g', 17) + "</real>\n";
            else
                out += "<integer>" + QByteArray::number(v.toInt64()) + "</integer>\n";
        } else if (v.isDate()) {
            auto absolute = cf<double (*)(CFTypeRef)>("CFDateGetAbsoluteTime");
            const double at = absolute ? absolute(ref) : 0;
            // The library counts date seconds from 2001-01-01 UTC. A time that is not finite
            // becomes that start date, and the clamp keeps addSecs in range.
            const QDateTime start(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
            const double seconds = std::isfinite(at) ? qBound(-1e15, std::floor(at), 1e15) : 0;
            out += "<date>"
                    + start.addSecs(qint64(seconds))
                              .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
                              .toLatin1()
                    + "</date>\n";
        } else if (v.isData()) {
            auto get = cf<void (*)(CFTypeRef, CFRange, uint8_t *)>("CFDataGetBytes");
            // Data is cut to budget bytes before base64 encoding. The encoded text is split into
            // lines of 60 characters, each indented at the value's depth.
            const CFIndex n = qMin<CFIndex>(v.dataLength(), budget);
            QByteArray bytes(qsizetype(n), '\0');
            if (get && n > 0)
                get(ref, {0, n}, reinterpret_cast<uint8_t *>(bytes.data()));
            out += "<data>\n";
            const QByteArray base64 = bytes.toBase64();
            for (qsizetype at = 0; at < base64.size(); at += 60) {
                line(depth);
                out += base64.mid(at, 60) + '\n';
            }
            line(depth);
            out += "</data>\n";
        } else {
            // A type with no plist form, such as the null value, is written as an empty string, so
            // the document stays well formed.
            out += "<string></string>\n";
        }
    };
    write(ref(), 0);
    // The walk stops once out has budget bytes or more. For example, with maxCharacters 10 the
    // budget is 40 bytes, which the header alone exceeds, so the loop never runs and the result is
    // the first 10 characters of the header.
    while (!stack.empty() && out.size() < budget) {
        Visit &v = stack.back();
        const int depth = depths.back();
        if (v.next == v.count) {
            stack.pop_back();
            depths.pop_back();
            line(depth);
            out += v.dictionary ? "</dict>\n" : "</array>\n";
            continue;
        }
        const CFTypeRef key = v.key();
        const CFTypeRef element = v.value(c);
        ++v.next; // v is no longer valid once write has pushed
        if (key) {
            line(depth + 1);
            out += "<key>";
            escaped(text(key));
            out += "</key>\n";
        }
        if (element)
            write(element, depth + 1);
    }
    // The plist is closed only when the whole value was written. A cut document keeps its open
    // tags and simply stops.
    if (stack.empty())
        out += "</plist>\n";
    return QString::fromUtf8(out).left(maxCharacters);
}

CFTypeRef CFType::ref() const
{
    return holder ? holder->ref : nullptr;
}

// An empty CFType reports the library's null type ID, or 0 when that cannot be found, while every
// isX test below still says false for it.
CFTypeID CFType::typeId() const
{
    if (isEmpty()) {
        auto null = cf<CFTypeID (*)()>("CFNullGetTypeID");
        return null ? null() : 0;
    }
    auto fn = cf<CFTypeID (*)(CFTypeRef)>("CFGetTypeID");
    return fn ? fn(ref()) : 0;
}

bool CFType::hasType(const char *typeIdFunction) const
{
    if (isEmpty())
        return false;
    auto fn = cf<CFTypeID (*)()>(typeIdFunction);
    // Both the value's ID and the named type's ID are looked up again on every call. A failed
    // lookup makes the test false.
    return fn && typeId() == fn();
}

bool CFType::isNumber() const
{
    return hasType("CFNumberGetTypeID");
}
bool CFType::isBool() const
{
    return hasType("CFBooleanGetTypeID");
}
bool CFType::isString() const
{
    return hasType("CFStringGetTypeID");
}
bool CFType::isData() const
{
    return hasType("CFDataGetTypeID");
}
bool CFType::isDate() const
{
    return hasType("CFDateGetTypeID");
}
bool CFType::isDictionary() const
{
    return hasType("CFDictionaryGetTypeID");
}
bool CFType::isArray() const
{
    return hasType("CFArrayGetTypeID");
}

namespace {

// Asks the library to convert to the given type code into a T. Both a value that is not a number
// and a conversion the library reports as failed give defaultValue.
template<typename T> T numberValue(const CFType &v, int type, T defaultValue)
{
    if (!v.isNumber())
        return defaultValue;
    auto fn = cf<Boolean (*)(CFTypeRef, CFIndex, void *)>("CFNumberGetValue");
    T out {};
    return fn && fn(v.ref(), type, &out) ? out : defaultValue;
}

} // namespace

int CFType::toInt(int defaultValue) const
{
    return numberValue<int32_t>(*this, 3, defaultValue);
}

qint64 CFType::toInt64(qint64 defaultValue) const
{
    return numberValue<int64_t>(*this, 4, defaultValue);
}

double CFType::toDouble(double defaultValue) const
{
    return numberValue<double>(*this, 6, defaultValue);
}

bool CFType::toBool(bool defaultValue) const
{
    // Every other boolean, including one that is not the shared true value, reads as false.
    if (!isBool())
        return defaultValue;
    // The library's true is one shared value.
    auto datum = static_cast<const CFTypeRef *>(mobiledevice_resolve_cf("kCFBooleanTrue"));
    return datum && *datum == ref();
}

CFIndex CFType::length() const
{
    if (!isString())
        return 0;
    auto fn = cf<CFIndex (*)(CFTypeRef)>("CFStringGetLength");
    return fn ? fn(ref()) : 0;
}

QString CFType::toQString() const
{
    if (!isString())
        return {};
    auto fn = cf<CFIndex (*)(CFTypeRef, CFRange, uint32_t, uint8_t, Boolean, uint8_t *, CFIndex,
                             CFIndex *)>("CFStringGetBytes");
    if (!fn)
        return {};
    const CFIndex n = length();
    CFIndex bytes = 0;
    // The first call passes a null buffer and only measures the UTF-8 size. An empty string
    // measures 0 bytes and returns an empty QString early.
    if (fn(ref(), {0, n}, kCFStringEncodingUTF8, '?', false, nullptr, 0, &bytes) <= 0 || bytes <= 0)
        return {};
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    CFIndex used = 0;
    // The second call fills a buffer of exactly the measured size. Only the used bytes are
    // decoded, and characters the library cannot convert come back as '?'.
    if (fn(ref(), {0, n}, kCFStringEncodingUTF8, '?', false, buffer.data(), bytes, &used) <= 0)
        return {};
    return QString::fromUtf8(reinterpret_cast<const char *>(buffer.data()), qsizetype(used));
}

CFIndex CFType::dataLength() const
{
    if (!isData())
        return 0;
    auto fn = cf<CFIndex (*)(CFTypeRef)>("CFDataGetLength");
    return fn ? fn(ref()) : 0;
}

QByteArray CFType::toByteArray() const
{
    const CFIndex n = dataLength();
    auto fn = cf<void (*)(CFTypeRef, CFRange, uint8_t *)>("CFDataGetBytes");
    // Covers non-data values (length 0), empty data and a missing function alike: each gives an
    // empty array.
    if (n <= 0 || !fn)
        return {};
    QByteArray bytes(qsizetype(n), '\0');
    fn(ref(), {0, n}, reinterpret_cast<uint8_t *>(bytes.data()));
    return bytes;
}

QDateTime CFType::dateIn(CFTimeZoneRef zone) const
{
    if (!isDate())
        return {};
    auto absolute = cf<double (*)(CFTypeRef)>("CFDateGetAbsoluteTime");
    auto gregorian
            = cf<CFGregorianDate (*)(double, CFTimeZoneRef)>("CFAbsoluteTimeGetGregorianDate");
    if (!absolute || !gregorian)
        return {};
    // The calendar fields are worked out in zone, then labelled as local time without any further
    // conversion. Fractional seconds are dropped.
    const CFGregorianDate g = gregorian(absolute(ref()), zone);
    return QDateTime(QDate(g.year, g.month, g.day), QTime(g.hour, g.minute, int(g.second)),
                     Qt::LocalTime);
}

QDateTime CFType::toDateTime(CFTimeZoneRef zone) const
{
    return dateIn(zone);
}

QDateTime CFType::toDateTime(int offsetFromGmtSeconds) const
{
    if (!isDate())
        return {};
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, double)>("CFTimeZoneCreateWithTimeIntervalFromGMT");
    // A zone that cannot be made leaves a null reference, and dateIn passes that null on to the
    // library.
    const CFType zone = fn ? CFType(fn(nullptr, double(offsetFromGmtSeconds)), true) : CFType();
    return dateIn(static_cast<CFTimeZoneRef>(zone.ref()));
}

QDateTime CFType::toDateTime(const QString &zoneName) const
{
    if (!isDate())
        return {};
    // An empty name passes a null zone directly. A name the library does not resolve passes null
    // in the same way.
    if (zoneName.isEmpty())
        return dateIn(nullptr);
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFTypeRef, Boolean)>("CFTimeZoneCreateWithName");
    const CFType name = fromString(zoneName);
    const CFType zone
            = fn && !name.isEmpty() ? CFType(fn(nullptr, name.ref(), true), true) : CFType();
    return dateIn(static_cast<CFTimeZoneRef>(zone.ref()));
}

QString CFType::toString() const
{
    if (isString())
        return toQString();
    if (isNumber()) {
        auto fn = cf<CFIndex (*)(CFTypeRef)>("CFNumberGetType");
        // The number's own type code decides the text: codes 4 and 11 are read as 64-bit integers,
        // codes 5, 6, 12 and 13 as doubles with 6 significant digits, and all others through
        // toInt.
        switch (fn ? fn(ref()) : 0) {
        case 4:
        case 11:
            return QString::number(toInt64(0));
        case 5:
        case 6:
        case 12:
        case 13:
            return QString::number(toDouble(0), 'g', 6);
        default:
            return QString::number(toInt(0));
        }
    }
    if (isBool())
        return toBool(false) ? QStringLiteral("1") : QStringLiteral("0");
    if (isDate())
        return toDateTime().toString();
    // Data is shown as its bytes decoded as UTF-8, whatever those bytes hold.
    if (isData())
        return QString::fromUtf8(toByteArray());
    return {};
}

CFType CFType::toPropertyListData(int format) const
{
    auto fn = cf<CFTypeRef (*)(CFAllocatorRef, CFTypeRef, CFIndex, unsigned long, CFErrorRef *)>(
            "CFPropertyListCreateData");
    if (!fn || isEmpty())
        return {};
    CFErrorRef error = nullptr;
    // The value is written in the format the caller asked for, with options 0. Any error object is
    // released unread, so a failure is seen only as an empty result.
    CFType data(fn(nullptr, ref(), format, 0, &error), true);
    if (error)
        release(error);
    return data;
}

QByteArray CFType::toPropertyListBytes(int format) const
{
    return toPropertyListData(format).toByteArray();
}

CFType CFType::value(const CFType &key) const
{
    if (!isDictionary() || key.isEmpty())
        return {};
    auto fn = cf<CFTypeRef (*)(CFTypeRef, CFTypeRef)>("CFDictionaryGetValue");
    // The entry is retained so the result outlives the dictionary's own reference. A missing key
    // gives a null reference, which retained turns into an empty CFType.
    return fn ? retained(fn(ref(), key.ref())) : CFType();
}

CFType CFType::value(const QString &key) const
{
    // Builds a new library string for the key on every lookup.
    return value(fromString(key));
}

CFIndex CFType::count() const
{
    if (!isDictionary())
        return 0;
    auto fn = cf<CFIndex (*)(CFTypeRef)>("CFDictionaryGetCount");
    return fn ? fn(ref()) : 0;
}

QList<CFType> CFType::keys() const
{
    const CFIndex n = count();
    auto fn = cf<void (*)(CFTypeRef, const void **, const void **)>("CFDictionaryGetKeysAndValues");
    if (n <= 0 || !fn)
        return {};
    std::vector<const void *> refs(size_t(n), nullptr);
    // Only keys are wanted, so the values pointer is null. Each key is then retained into its own
    // CFType.
    fn(ref(), refs.data(), nullptr);
    QList<CFType> result;
    result.reserve(n);
    for (const void *k : refs)
        result.append(retained(k));
    return result;
}

CFType &CFType::setValue(const CFType &key, const CFType &value)
{
    auto fn = cf<void (*)(CFTypeRef, CFTypeRef, CFTypeRef)>("CFDictionarySetValue");
    if (!fn || !isDictionary() || key.isEmpty() || value.isEmpty())
        return *this;
    // The key's and value's holders are kept with this object, keyed by the key's holder, so both
    // references live at least as long as this CFType. Setting again through the same key object
    // replaces the kept pair; an equal key in another object adds a new pair.
    keptEntries.insert(key.holder.data(), qMakePair(key.holder, value.holder));
    fn(ref(), key.ref(), value.ref());
    return *this;
}

CFType &CFType::setValue(const QString &key, const CFType &value)
{
    return setValue(fromString(key), value);
}

CFIndex CFType::arrayCount() const
{
    if (!isArray())
        return 0;
    auto fn = cf<CFIndex (*)(CFTypeRef)>("CFArrayGetCount");
    return fn ? fn(ref()) : 0;
}

CFType CFType::at(CFIndex index) const
{
    // A value that is not an array has a count of 0, so every index gives an empty result.
    if (index < 0 || index >= arrayCount())
        return {};
    auto fn = cf<CFTypeRef (*)(CFTypeRef, CFIndex)>("CFArrayGetValueAtIndex");
    return fn ? retained(fn(ref(), index)) : CFType();
}

CFType &CFType::append(const CFType &value)
{
    auto fn = cf<void (*)(CFTypeRef, CFTypeRef)>("CFArrayAppendValue");
    if (!fn || !isArray() || value.isEmpty())
        return *this;
    // The appended value's holder is kept with this object, as setValue keeps its entries, and the
    // array also holds its own reference.
    keptElements.append(value);
    fn(ref(), value.ref());
    return *this;
}
