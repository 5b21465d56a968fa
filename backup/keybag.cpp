/*
 * Parses a keybag of tag, big-endian length and value records into the keybag's own attributes and
 * one tag map per protection class, keyed by the class's CLAS number. unlock() checks that the
 * keybag can be opened before deriving anything, derives a 32-byte key from the password with
 * PBKDF2-HMAC-SHA1 over SALT and ITER, and AES-unwraps each passcode-wrapped class key into that
 * class as "KEY". unwrapFileKey() and isUnlocked() only read those keys, so they are meant to be
 * called after parse() and unlock().
 */
#include "backup/keybag.h"

#include "backup/backupcrypto.h"
#include "store/texts.h"

#include <QtEndian>

#include <stdexcept>

namespace {

const QString kUuid = QStringLiteral("UUID");
const QString kWrap = QStringLiteral("WRAP");
const QString kClas = QStringLiteral("CLAS");
const QString kWpky = QStringLiteral("WPKY");
const QString kKey = QStringLiteral("KEY");
const QString kSalt = QStringLiteral("SALT");
const QString kIter = QStringLiteral("ITER");
// A tag is taken as a class tag when it is found anywhere in this space-separated text.
const QString kClassTags = QStringLiteral("CLAS WRAP WPKY KTYP PBKY");

// Tested as a bit of the WRAP value, so other bits may be set as well: WRAP 3 counts as
// passcode-wrapped, WRAP 1 does not.
constexpr quint32 kWrapPasscode = 2;
constexpr int kKeySize = 32;
// An AES key wrap adds an 8-byte integrity value to the 32-byte key it wraps.
constexpr int kWrappedKeySize = 40;

[[noreturn]] void fail(const QString &text)
{
    // The text goes through UTF-8 so that a caller can turn what() back into the same text with
    // fromUtf8.
    throw std::runtime_error(text.toUtf8().toStdString());
}

bool isPasscodeWrapped(const KeybagTags &cls)
{
    return cls.contains(kWpky) && (keybagUInt32(cls, kWrap) & kWrapPasscode);
}

void wipe(QByteArray &bytes)
{
    // The bytes are overwritten before clear() releases them, so the derived key does not stay in
    // the freed buffer.
    bytes.fill('\0');
    bytes.clear();
}

} // namespace

quint32 keybagUInt32(const KeybagTags &tags, const QString &tag)
{
    const auto it = tags.constFind(tag);
    if (it == tags.constEnd() || it->size() < 4)
        return 0;
    // Only the first four bytes are read; 00 00 27 10 gives 10000 and any further bytes are
    // ignored.
    return qFromBigEndian<quint32>(it->constData());
}

Keybag Keybag::parse(const QByteArray &bytes)
{
    Keybag bag;
    if (bytes.size() > kMaxBytes) {
        bag.refusedSize = bytes.size();
        return bag;
    }
    KeybagTags current;
    const qsizetype size = bytes.size();
    qsizetype pos = 0;
    // Fewer than 8 bytes left cannot hold a tag and a length, so trailing bytes like that are
    // dropped.
    while (size - pos >= 8) {
        const QString tag = QString::fromLatin1(bytes.constData() + pos, 4);
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + pos + 4);
        pos += 8;
        // A length beyond the data is cut to what is left: pos then reaches size and the loop
        // ends.
        const qsizetype take = qMin<qsizetype>(qsizetype(length), size - pos);
        const QByteArray value = bytes.mid(pos, take);
        pos += take;

        // The first UUID and WRAP belong to the keybag. A later UUID starts a new class and drops
        // the previous one, which is already stored in classes if it had a CLAS. A repeated
        // attribute tag replaces the earlier value.
        if (tag == kUuid && !bag.attributes.contains(kUuid)) {
            bag.attributes.insert(tag, value);
        } else if (tag == kWrap && !bag.attributes.contains(kWrap)) {
            bag.attributes.insert(tag, value);
        } else if (tag == kUuid) {
            current = KeybagTags();
            current.insert(tag, value);
        } else if (kClassTags.contains(tag)) {
            current.insert(tag, value);
        } else {
            bag.attributes.insert(tag, value);
        }
        // A class is stored as soon as it has its number, and again with every
        // further tag it receives.
        if (current.contains(kClas))
            bag.classes.insert(qint32(keybagUInt32(current, kClas)), current);
    }
    return bag;
}

bool Keybag::unlock(const QByteArray &passwordUtf8)
{
    // Keys from an earlier call are dropped first, so a failed or refused attempt never leaves old
    // keys behind.
    for (auto &cls : classes)
        cls.remove(kKey);

    if (refusedSize > 0)
        fail(ids("IDS_KEYBAG_TOO_LARGE_%1_%2").arg(refusedSize).arg(kMaxBytes));
    const quint32 iterations = keybagUInt32(attributes, kIter);
    if (iterations == 0)
        fail(ids("IDS_KEYBAG_NO_ITERATION_COUNT"));
    if (iterations > kMaxIterations)
        fail(ids("IDS_KEYBAG_TOO_MANY_ITERATIONS_%1_%2").arg(iterations).arg(kMaxIterations));

    bool anyPasscodeClass = false;
    // Sizes are checked before any derivation, so a keybag that cannot be opened throws without
    // costing the iterations.
    for (auto it = classes.cbegin(); it != classes.cend(); ++it) {
        if (!isPasscodeWrapped(it.value()))
            continue;
        anyPasscodeClass = true;
        const qsizetype wrapped = it.value().value(kWpky).size();
        if (wrapped / 8 != kWrappedKeySize / 8)
            fail(ids("IDS_KEYBAG_BAD_CLASS_KEY_%1").arg(it.key()));
    }
    if (!anyPasscodeClass)
        fail(ids("IDS_KEYBAG_NO_PASSWORD_CLASS"));

    // A missing SALT is taken as empty bytes.
    QByteArray derived
            = pbkdf2HmacSha1(passwordUtf8, attributes.value(kSalt), iterations, kKeySize);
    // Every class is tried: a wrong password unwraps none of them (each
    // unwrap checks its integrity value), so one that unwraps any is the
    // right one, and a class that fails under it is damaged, whichever
    // class comes first.
    QList<qint32> opened, damaged;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (!isPasscodeWrapped(it.value()))
            continue;
        const QByteArray key = aesKeyUnwrap(derived, it.value().value(kWpky));
        // A result other than 32 bytes counts as a failed unwrap.
        if (key.size() != kKeySize) {
            damaged.append(it.key());
            continue;
        }
        it.value().insert(kKey, key);
        opened.append(it.key());
    }
    wipe(derived);
    // No class opened means the password is wrong.
    if (opened.isEmpty()) {
        for (auto &cls : classes)
            cls.remove(kKey);
        return false;
    }
    for (const qint32 n : std::as_const(damaged))
        qWarning("Keybag: the key of protection class %d does not unwrap with the password that "
                 "opens the other classes; that class stays locked",
                 n);
    return true;
}

QByteArray Keybag::unwrapFileKey(qint32 protectionClass, const QByteArray &wrapped) const
{
    const auto it = classes.constFind(protectionClass);
    // Returns empty when the class is unknown, the wrapped key is not exactly 40 bytes, or the
    // class holds no 32-byte key, for example before unlock().
    if (it == classes.constEnd() || wrapped.size() != kWrappedKeySize)
        return {};
    const QByteArray classKey = it->value(kKey);
    if (classKey.size() != kKeySize)
        return {};
    return aesKeyUnwrap(classKey, wrapped);
}

bool Keybag::isUnlocked() const
{
    for (const auto &cls : classes) {
        if (cls.value(kKey).size() == kKeySize)
            return true;
    }
    return false;
}
