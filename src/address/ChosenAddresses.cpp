// SPDX-License-Identifier: MIT

#include "ChosenAddresses.h"

#include "address/SystemInterfaceLister.h"

#include <QHostAddress>

#include <algorithm>

namespace {

// Matches address texts against one listing of the system's addresses, which the caller passes in.
// Both public functions rest on the same test: the text is parsed, turned into an entry and
// compared by family and raw bytes, so "::1" and "0:0:0:0:0:0:0:1" count as equal. Text that does
// not parse is not local.
bool isLocal(const QString &text, const QList<SystemAddressEntry> &system)
{
    QHostAddress host;
    if (!host.setAddress(text))
        return false;
    const std::optional<SystemAddressEntry> address =
        SystemInterfaceLister::entryFor(QString(), host);
    return address && std::any_of(system.begin(), system.end(), [&](const SystemAddressEntry &e) {
               return e.family == address->family && e.rawBytes == address->rawBytes;
           });
}

} // namespace

QStringList chosenAddresses(const QStringList &named, const std::optional<QString> &interfaceName,
                            const QList<SystemAddressEntry> &system)
{
    QStringList chosen;
    if (!named.isEmpty()) {
        for (const QString &address : named) {
            if (isLocal(address, system) && !chosen.contains(address))
                chosen << address;
        }
        // Named addresses rule out the interface choice: when none is local, the list stays empty
        // rather than falling back.
        return chosen;
    }
    const QList<NetInterface> interfaces = groupUsableAddresses(system);
    const auto picked =
        interfaceName
            ? std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetInterface &i) { return i.name == *interfaceName; })
            : interfaces.begin();
    // Covers an unknown interface name and a listing without interfaces, where begin() equals
    // end().
    if (picked == interfaces.end())
        return chosen;
    for (const LocalAddress &address : picked->addresses)
        chosen << address.numericText;
    return chosen;
}

std::optional<QString> firstForeignAddress(const QStringList &addresses,
                                           const QList<SystemAddressEntry> &system)
{
    // Text that is no address at all is returned here too, since isLocal refuses it.
    for (const QString &address : addresses) {
        if (!isLocal(address, system))
            return address;
    }
    return std::nullopt;
}
