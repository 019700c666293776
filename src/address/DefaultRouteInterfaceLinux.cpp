// SPDX-License-Identifier: MIT

#include "DefaultRouteInterface.h"

#include <QByteArray>
#include <QFile>

#include <net/route.h>

namespace {
// The kernel's routes as text: tiny files that are read without waiting. Those
// of the calling thread's network namespace, as QNetworkInterface lists it.
QList<QByteArrayList> tableRows(const char *path)
{
    QFile file(QString::fromLatin1(path));
    QList<QByteArrayList> rows;
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QByteArrayList fields = line.simplified().split(' ');
        if (fields.size() >= 10)
            rows.append(fields);
    }
    return rows;
}

bool isUsableRoute(quint32 flags)
{
    // Unreachable, prohibit and blackhole routes reach nothing.
    return (flags & RTF_UP) && !(flags & RTF_REJECT);
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, of
// the main table only; numbers in hexadecimal but the metric.
void appendIPv4(QList<DefaultRoute> &routes)
{
    for (const QByteArrayList &row : tableRows("/proc/thread-self/net/route")) {
        bool destinationRead = false, maskRead = false, flagsRead = false, metricRead = false;
        const quint32 destination = row[1].toUInt(&destinationRead, 16);
        const quint32 flags = row[3].toUInt(&flagsRead, 16);
        const quint32 metric = row[6].toUInt(&metricRead, 10);
        const quint32 mask = row[7].toUInt(&maskRead, 16);
        if (!destinationRead || !maskRead || !flagsRead || !metricRead || destination != 0 ||
            mask != 0 || !isUsableRoute(flags) || row[0] == "*")
            continue;
        routes.append({AddressFamily::IPv4, QString::fromLocal8Bit(row[0]), metric});
    }
}

// Destination, its prefix length, source, its prefix length, next hop,
// metric, reference count, use count, flags, device: numbers in hexadecimal.
// The kernel lists every table's routes here, not the main table's alone.
void appendIPv6(QList<DefaultRoute> &routes)
{
    static const QByteArray everywhere(32, '0');
    for (const QByteArrayList &row : tableRows("/proc/thread-self/net/ipv6_route")) {
        bool metricRead = false, flagsRead = false;
        const quint32 metric = row[5].toUInt(&metricRead, 16);
        const quint32 flags = row[8].toUInt(&flagsRead, 16);
        // A route from one source prefix only is no default for the host.
        if (row[0] != everywhere || row[1] != "00" || row[3] != "00" || !metricRead || !flagsRead ||
            !isUsableRoute(flags))
            continue;
        routes.append({AddressFamily::IPv6, QString::fromLocal8Bit(row[9]), metric});
    }
}
} // namespace

QList<DefaultRoute> systemDefaultRoutes()
{
    QList<DefaultRoute> routes;
    appendIPv4(routes);
    appendIPv6(routes);
    return routes;
}
