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
        // The system ranks a route by its metric plus its interface's, and
        // routes through a disconnected interface carry nothing.
        MIB_IPINTERFACE_ROW through;
        InitializeIpInterfaceEntry(&through);
        through.Family = family;
        through.InterfaceLuid = row.InterfaceLuid;
        if (GetIpInterfaceEntry(&through) != NO_ERROR || !through.Connected)
            continue;
        const QString name = QNetworkInterface::interfaceNameFromIndex(int(row.InterfaceIndex));
        if (name.isEmpty())
            continue;
        routes.append({family == AF_INET ? AddressFamily::IPv4 : AddressFamily::IPv6, name,
                       quint64(row.Metric) + quint64(through.Metric)});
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
