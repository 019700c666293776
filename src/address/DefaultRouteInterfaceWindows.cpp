// SPDX-License-Identifier: MIT

#include "DefaultRouteInterface.h"

#include <QNetworkInterface>

// winsock2.h and ws2ipdef.h first: only after them does iphlpapi.h declare
// the routing table's functions (from netioapi.h).
#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>

namespace {
void appendFamily(QList<DefaultRoute> &routes, ADDRESS_FAMILY family)
{
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(family, &table) != NO_ERROR)
        return;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2 &row = table->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0 || row.Loopback)
            continue;
        // Routes through an interface that is down carry nothing. The
        // interface's own metric (GetIpInterfaceEntry) is left out: Wine
        // lacks the calls that read it, and the route's metric orders
        // default routes well enough.
        const QNetworkInterface through =
            QNetworkInterface::interfaceFromIndex(int(row.InterfaceIndex));
        if (!through.isValid() || !through.flags().testFlag(QNetworkInterface::IsUp) ||
            !through.flags().testFlag(QNetworkInterface::IsRunning))
            continue;
        const QString name = through.name();
        routes.append({family == AF_INET ? AddressFamily::IPv4 : AddressFamily::IPv6, name,
                       quint64(row.Metric)});
    }
    FreeMibTable(table);
}
} // namespace

QList<DefaultRoute> systemDefaultRoutes()
{
    QList<DefaultRoute> routes;
    appendFamily(routes, AF_INET);
    appendFamily(routes, AF_INET6);
    return routes;
}
