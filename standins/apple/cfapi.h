/*
 * Declares opaque handles over reference-counted values whose kind each function checks at run
 * time, returning 0 or null when it does not match. Every Create result starts with one reference,
 * and CFRelease frees it at zero. Dictionaries and arrays copy the callback tables they are
 * created with, and use them to retain what they store and release it when it is replaced or the
 * container goes. CFPropertyListCreateWithData turns serialised bytes into such a value tree, and
 * CFPropertyListCreateData writes one back.
 */
#pragma once

// The C interface of our CoreFoundation stand-in: reference-counted values
// (null, booleans, numbers, strings, data, dates, time zones, dictionaries
// and arrays) and property-list serialisation. The program never includes
// this file: it looks every function up by name at run time. Only the
// MobileDevice stand-in, which builds values for the phones it simulates,
// links against it.

#include <cstdint>

extern "C" {

typedef const void *CFTypeRef;
typedef const void *CFAllocatorRef;
typedef const void *CFStringRef;
typedef const void *CFDataRef;
typedef const void *CFNumberRef;
typedef const void *CFBooleanRef;
typedef const void *CFDateRef;
typedef const void *CFTimeZoneRef;
typedef const void *CFDictionaryRef;
typedef void *CFMutableDictionaryRef;
typedef const void *CFArrayRef;
typedef void *CFMutableArrayRef;
typedef const void *CFPropertyListRef;
typedef void *CFErrorRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned char Boolean;
typedef double CFAbsoluteTime;
typedef double CFTimeInterval;
typedef uint32_t CFStringEncoding;
// Only codes 1 to 16 are accepted by CFNumberCreate, which returns null for any other.
// CFNumberGetType reports a canonical code: a number made as 9 (Int) reports 3.
typedef CFIndex CFNumberType;
typedef CFIndex CFPropertyListFormat;

// Counts UTF-16 units for strings and bytes for data. A range outside the value makes
// CFDataGetBytes copy nothing and CFStringGetBytes convert nothing.
struct CFRange
{
    CFIndex location;
    CFIndex length;
};

struct CFGregorianDate
{
    int32_t year;
    int8_t month;
    int8_t day;
    int8_t hour;
    int8_t minute;
    double second;
};

typedef const void *(*CFRetainCallBack)(CFAllocatorRef, const void *);
typedef void (*CFReleaseCallBack)(CFAllocatorRef, const void *);
typedef CFStringRef (*CFCopyDescriptionCallBack)(const void *);
typedef Boolean (*CFEqualCallBack)(const void *, const void *);
typedef unsigned long (*CFHashCallBack)(const void *);

// One layout serves the key, value and array tables.
struct CFCallBacks
{
    CFIndex version;
    // Its result is what the container keeps. A table whose retain and release are null leaves the
    // container owning no reference to its contents.
    CFRetainCallBack retain;
    CFReleaseCallBack release;
    CFCopyDescriptionCallBack copyDescription;
    // A dictionary indexes string keys in sorted order only when this is the library's own
    // equality, as in the kCFType tables. Any other equality makes each lookup walk every entry.
    CFEqualCallBack equal;
    CFHashCallBack hash;
};

enum : uint32_t { kCFStringEncodingUTF8 = 0x08000100, kCFStringEncodingASCII = 0x0600 };
enum : CFIndex { kCFPropertyListXMLFormat_v1_0 = 100, kCFPropertyListBinaryFormat_v1_0 = 200 };

// These two are never freed and never counted as live. Retaining or releasing them does nothing.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFCallBacks kCFTypeArrayCallBacks;

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
// Does nothing for null. Values nested inside a container being freed are queued rather than freed
// recursively, so depth does not grow the stack.
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef cf);

CFTypeID CFNullGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDateGetTypeID(void);
CFTypeID CFTimeZoneGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);

Boolean CFBooleanGetValue(CFBooleanRef b);

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *valuePtr);
CFNumberType CFNumberGetType(CFNumberRef number);
// Converts to the requested code and returns whether nothing was lost. For example, 300 read as
// SInt8 stores 44 and returns false.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr);

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef string);
// Returns the UTF-16 units converted and sets usedBufLen to the bytes produced. With a null buffer
// it only measures. An unpaired surrogate, or a non-ASCII character under ASCII, is written as
// lossByte; if lossByte is 0, conversion stops there.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         uint8_t lossByte, Boolean isExternalRepresentation, uint8_t *buffer,
                         CFIndex maxBufLen, CFIndex *usedBufLen);

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t *bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t *buffer);
const uint8_t *CFDataGetBytePtr(CFDataRef data);

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
// A null or foreign time zone is taken as UTC.
CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef tz);
CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate gdate, CFTimeZoneRef tz);
// Returns null for an offset beyond 18 hours either way.
CFTimeZoneRef CFTimeZoneCreateWithTimeIntervalFromGMT(CFAllocatorRef, CFTimeInterval ti);
CFTimeZoneRef CFTimeZoneCreateWithName(CFAllocatorRef, CFStringRef name, Boolean tryAbbrev);

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFCallBacks *keyCallBacks,
                                                 const CFCallBacks *valueCallBacks);
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values);

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFCallBacks *callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Accepts only the XML and binary formats. Returns null for nesting deeper than 512 levels, a
// container inside itself, or a non-string dictionary key. The error pointer is always set to
// null.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef plist,
                                   CFPropertyListFormat format, CFOptionFlags options,
                                   CFErrorRef *error);
// Bytes starting with "bplist00" are read as binary, anything else as XML. The format is set only
// when a value is returned.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat *format,
                                               CFErrorRef *error);

// Stand-in only: the number of values alive now (booleans excluded), for
// tests that look for leaks and double releases.
CFIndex CFStandinLiveObjectCount(void);
// Stand-in only: the keys that dictionaries compared on the calling thread
// so far, for tests that bound a dictionary's work.
CFIndex CFStandinKeyComparisons(void);
}
