// SPDX-License-Identifier: MIT

#pragma once

#include "LocalAddress.h"

#include <QList>
#include <QString>

#include <optional>

// A route to every address (0.0.0.0/0 or ::/0) that the system holds.
struct DefaultRoute
{
    AddressFamily family = AddressFamily::IPv4;
    QString interfaceName; // as QNetworkInterface names it
    quint64 metric = 0;    // the system prefers the lowest
};

// The default routes that the system holds, read at once without waiting on
// anything; none when it has none or they cannot be read. One file per system:
// DefaultRouteInterfaceLinux.cpp, DefaultRouteInterfaceWindows.cpp.
QList<DefaultRoute> systemDefaultRoutes();

// The interface of the IPv4 default route with the lowest metric, else of
// the IPv6 one; of equal metrics the first listed wins.
std::optional<QString> defaultRouteInterface(const QList<DefaultRoute> &routes);

// The interface that holds the system's default route now.
std::optional<QString> systemDefaultRouteInterface();
