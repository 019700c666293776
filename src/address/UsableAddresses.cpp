// SPDX-License-Identifier: MIT

#include "UsableAddresses.h"

#include <algorithm>

namespace {
// Decides which of the system's addresses are offered and in what order, judging them by their raw
// bytes and not their text. Entries are first reordered so that the default route's interface
// leads, then filtered and grouped. Grouping keeps the order of arrival, so the reordering has to
// come before it.
quint8 byteAt(const QByteArray &bytes, qsizetype index)
{
    return quint8(bytes.at(index));
}

bool fitsFamily(AddressFamily family, const QByteArray &rawBytes)
{
    return rawBytes.size() == (family == AddressFamily::IPv4 ? 4 : 16);
}
} // namespace

bool isLinkLocal(AddressFamily family, const QByteArray &rawBytes)
{
    // byteAt needs the bytes to be there, so the length is checked first. False does not mean
    // usable here, which is why groupUsableAddresses checks the length itself.
    if (!fitsFamily(family, rawBytes))
        return false;
    if (family == AddressFamily::IPv4)
        return byteAt(rawBytes, 0) == 169 && byteAt(rawBytes, 1) == 254;
    // The mask 0xB0 (not 0xC0) also takes in fec0::/10's first half, fec0-fecf,
    // and leaves fe90-febf to be offered.
    return byteAt(rawBytes, 0) == 0xFE && (byteAt(rawBytes, 1) & 0xB0) == 0x80;
}

bool isLoopback(AddressFamily family, const QByteArray &rawBytes)
{
    if (!fitsFamily(family, rawBytes))
        return false;
    if (family == AddressFamily::IPv4)
        return byteAt(rawBytes, 0) == 127;
    static const QByteArray ipv6Loopback = QByteArray(15, '\0') + '\1';
    return rawBytes == ipv6Loopback;
}

QList<NetInterface> groupUsableAddresses(const QList<SystemAddressEntry> &entries)
{
    QList<NetInterface> interfaces;
    for (const SystemAddressEntry &entry : entries) {
        if (!fitsFamily(entry.family, entry.rawBytes) ||
            isLinkLocal(entry.family, entry.rawBytes) || isLoopback(entry.family, entry.rawBytes))
            continue;
        const LocalAddress address{entry.family, entry.numericText, entry.rawBytes, QString()};
        auto named = std::find_if(interfaces.begin(), interfaces.end(), [&](const NetInterface &i) {
            return i.name == entry.interfaceName;
        });
        // Entries need not arrive grouped: kept addresses of eth0, wlan0, eth0 give eth0 with two
        // addresses, then wlan0 with one.
        if (named == interfaces.end())
            interfaces.append({entry.interfaceName, {address}});
        else
            named->addresses.append(address);
    }
    return interfaces;
}

QList<SystemAddressEntry> defaultRouteInterfaceFirst(QList<SystemAddressEntry> entries,
                                                     const std::optional<QString> &interfaceName)
{
    // A name that matches no entry leaves the order as it was.
    if (interfaceName)
        std::stable_partition(entries.begin(), entries.end(), [&](const SystemAddressEntry &e) {
            return e.interfaceName == *interfaceName;
        });
    return entries;
}
