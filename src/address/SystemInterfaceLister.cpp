// SPDX-License-Identifier: MIT

#include "SystemInterfaceLister.h"

#include "DefaultRouteInterface.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QPromise>
#include <QTimer>

#include <memory>
#include <optional>

// Turns the addresses Qt reports for the network interfaces into a grouped list of usable ones,
// answered through a future. A listing request queues a timer; when it fires, the raw entries are
// gathered, those of the default route's interface are moved to the front, and the filtering and
// grouping that follow keep that order. Nothing is cached, so each request reads the system
// afresh.
std::optional<SystemAddressEntry> SystemInterfaceLister::entryFor(const QString &interfaceName,
                                                                  QHostAddress ip)
{
    SystemAddressEntry entry;
    entry.interfaceName = interfaceName;
    switch (ip.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 value = ip.toIPv4Address();
        entry.family = AddressFamily::IPv4;
        for (int shift = 24; shift >= 0; shift -= 8)
            entry.rawBytes.append(char((value >> shift) & 0xFF));
        break;
    }
    case QAbstractSocket::IPv6Protocol: {
        const Q_IPV6ADDR value = ip.toIPv6Address();
        entry.family = AddressFamily::IPv6;
        entry.rawBytes = QByteArray(reinterpret_cast<const char *>(value.c), 16);
        break;
    }
    default:
        return std::nullopt;
    }
    // The listener binds to this text; a scope id would not name the address.
    ip.setScopeId(QString());
    entry.numericText = ip.toString();
    return entry;
}

QList<SystemAddressEntry> SystemInterfaceLister::systemEntries()
{
    QList<SystemAddressEntry> entries;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QList<QNetworkAddressEntry> addresses = interface.addressEntries();
        for (const QNetworkAddressEntry &address : addresses) {
            if (auto entry = entryFor(interface.name(), address.ip()))
                entries.append(*entry);
        }
    }
    return defaultRouteInterfaceFirst(entries, systemDefaultRouteInterface());
}

QFuture<QList<NetInterface>> SystemInterfaceLister::listLocalInterfaces()
{
    // The timer's lambda shares the promise, which therefore outlives this call. If the lister is
    // destroyed first, the lambda never runs and the dropped promise cancels the future.
    auto promise = std::make_shared<QPromise<QList<NetInterface>>>();
    promise->start();
    // Callers hand the future to a panel first; the answer must not beat them.
    QTimer::singleShot(0, this, [promise] {
        promise->addResult(groupUsableAddresses(systemEntries()));
        promise->finish();
    });
    return promise->future();
}
