#pragma once

#include <QByteArray>
#include <QtGlobal>

// What a property list received from a phone becomes once it is read. A
// binary list may point many entries at one shared value, so a message of a
// few hundred kilobytes can stand for gigabytes of values; this walks the
// list's object table without building any value and counts every value
// and its bytes as often as it is referred to. It also finds how deep the
// values nest (readers and writers of property lists recurse once per
// level) and what the list would take as XML, where every line is indented
// once per level it lies below the top.

namespace plistexpansion {

// What a list may hold at most; the walk stops as soon as one is passed.
struct Limits
{
    qint64 values = 0;
    qint64 bytes = 0;
    qint64 depth = 0;
    qint64 xmlBytes = 0;
};

struct Size
{
    // Values (strings, numbers, containers, keys included) and the bytes
    // they hold (text, data, numbers), every reference counted in full.
    // Once a count passes its limit the walk stops: the counts are then
    // only known to be above it.
    qint64 values = 0;
    qint64 bytes = 0;
    // Containers inside containers: 0 for a list of one scalar, 1 for an
    // array of scalars.
    qint64 depth = 0;
    // An estimate of the list as XML: a line of tags per value, indented
    // once per level, and the values' bytes as text or base-64.
    qint64 xmlBytes = 0;
    // False for a binary list whose tables do not hold together (an offset
    // or a reference outside the list, a value inside itself): no reader
    // makes anything of it.
    bool readable = true;

    bool within(const Limits &limits) const
    {
        return readable && values <= limits.values && bytes <= limits.bytes && depth <= limits.depth
                && xmlBytes <= limits.xmlBytes;
    }
};

// The size of the list in bytes, counted up to the limits. An XML list has
// no shared values: its values are counted as its tags (an upper bound),
// its bytes as its length and its depth as that of its array and dict
// elements.
Size measure(const QByteArray &bytes, const Limits &limits);

// What a line of XML costs besides its indentation and the value's bytes
// (the tags and the line break), and how many bytes of XML one byte of a
// value may become (base-64, escaped text): the terms of Size::xmlBytes.
inline constexpr qint64 kXmlLineBytes = 24;
inline constexpr qint64 kXmlBytesPerByte = 2;

} // namespace plistexpansion
