// SPDX-License-Identifier: MIT

#include "AvahiMessages.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QMetaType>
#include <QVariant>

namespace {

// Turns the daemon's D-Bus messages into plain values, or into nothing when their shape is not the
// expected one. Arguments are compared by exact type, without conversion, before they are read by
// position. A resolved service also has its TXT entries unpacked from byte strings and split into
// keys and values.
template <typename T>
bool holds(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<T>();
}

// "aay" arrives either already converted or as a QDBusArgument to be read.
std::optional<QByteArrayList> byteStringsFrom(const QVariant &value)
{
    if (holds<QByteArrayList>(value))
        return value.value<QByteArrayList>();
    if (!holds<QDBusArgument>(value))
        return std::nullopt;
    const auto argument = value.value<QDBusArgument>();
    // Checked before reading, since extraction expects an array of byte arrays.
    if (argument.currentSignature() != QLatin1String("aay"))
        return std::nullopt;
    QByteArrayList entries;
    argument >> entries;
    return entries;
}

} // namespace

std::optional<AvahiItem> avahiItemFrom(const QDBusMessage &signal)
{
    // (interface, protocol, name, type, domain, flags)
    const QVariantList args = signal.arguments();
    // The flags count towards the six arguments, but their type is not checked.
    if (args.size() != 6 || !holds<int>(args[0]) || !holds<int>(args[1]) ||
        !holds<QString>(args[2]) || !holds<QString>(args[3]) || !holds<QString>(args[4]))
        return std::nullopt;
    return AvahiItem{args[0].toInt(), args[1].toInt(), args[2].toString(), args[3].toString(),
                     args[4].toString()};
}

std::optional<FoundService> resolvedServiceFrom(const QDBusMessage &reply)
{
    // (interface, protocol, name, type, domain, host, aprotocol, address, port, txt, flags)
    const QVariantList args = reply.arguments();
    // Only the arguments used below are checked; the TXT data at index 9 is checked by its
    // conversion.
    if (args.size() != 11 || !holds<QString>(args[2]) || !holds<QString>(args[3]) ||
        !holds<QString>(args[5]) || !holds<ushort>(args[8]))
        return std::nullopt;
    const std::optional<QByteArrayList> txt = byteStringsFrom(args[9]);
    if (!txt)
        return std::nullopt;
    FoundService resolved;
    resolved.name = args[2].toString();
    resolved.type = args[3].toString();
    resolved.host = args[5].toString();
    resolved.port = args[8].value<ushort>();
    resolved.txt = txtRecordFrom(*txt);
    return resolved;
}

TxtRecord txtRecordFrom(const QByteArrayList &entries)
{
    TxtRecord record;
    for (const QByteArray &entry : entries) {
        const qsizetype equals = entry.indexOf('=');
        const QString key = QString::fromUtf8(equals < 0 ? entry : entry.left(equals));
        // The first entry for a key wins, and one with an empty key, such as "=x", is skipped.
        if (key.isEmpty() || record.contains(key))
            continue;
        // "a" is kept as a key without a value, "a=" has an empty value, and "a=b=c" gives "b=c",
        // as only the first equals sign splits.
        if (equals < 0)
            record.insert(key, std::nullopt);
        else
            record.insert(key, entry.mid(equals + 1));
    }
    return record;
}
