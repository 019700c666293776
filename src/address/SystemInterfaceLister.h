// SPDX-License-Identifier: MIT

#pragma once

#include "InterfaceLister.h"
#include "UsableAddresses.h"

#include <QHostAddress>
#include <QObject>

#include <optional>

// Lists the interfaces through QNetworkInterface, both address families in
// one request. The answer is delivered on the event loop.
class SystemInterfaceLister : public QObject, public InterfaceLister
{
    Q_OBJECT
public:
    using QObject::QObject;

    QFuture<QList<NetInterface>> listLocalInterfaces() override;

    // Every address of every interface as the system gives it, unfiltered,
    // at once: those of the interface that holds the default route first, so
    // that the first interface is the one a phone on the LAN reaches, not a
    // virtual adapter that the system happens to list before it.
    static QList<SystemAddressEntry> systemEntries();
    // One address as such a listing gives it; none for other families.
    static std::optional<SystemAddressEntry> entryFor(const QString &interfaceName,
                                                      QHostAddress ip);
};
