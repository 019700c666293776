// SPDX-License-Identifier: MIT

#pragma once

#include "LocalAddress.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One address as the system reports it, before filtering.
struct SystemAddressEntry
{
    QString interfaceName;
    AddressFamily family = AddressFamily::IPv4;
    QString numericText;
    QByteArray rawBytes; // 4 or 16 bytes, network order
};

bool isLinkLocal(AddressFamily family, const QByteArray &rawBytes);
bool isLoopback(AddressFamily family, const QByteArray &rawBytes);

// Drops link-local and loopback addresses (and entries whose bytes do not fit
// their family), then groups the rest by interface name. Interfaces come in
// the order of their first kept address; those with none are left out.
QList<NetInterface> groupUsableAddresses(const QList<SystemAddressEntry> &entries);

// The entries of the interface that holds the default route first, the others
// after them in their order; all in their order without a default route. So
// grouped, that interface comes first when it has a usable address.
QList<SystemAddressEntry> defaultRouteInterfaceFirst(QList<SystemAddressEntry> entries,
                                                     const std::optional<QString> &interfaceName);
