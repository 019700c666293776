// SPDX-License-Identifier: MIT

// The first interface of a listing is the one that holds the default route,
// whatever the system lists before it; the others follow in their order.

#include "address/DefaultRouteInterface.h"
#include "address/SystemInterfaceLister.h"
#include "address/UsableAddresses.h"
#include "support/InterfacePrinting.h"

#include <QHostAddress>
#include <QTest>

#include <algorithm>

namespace {
// The result is dereferenced unchecked while the constants below are built at program start, so
// each address given here has to be one that entryFor() accepts.
SystemAddressEntry entry(const QString &interfaceName, const QString &text)
{
    return *SystemInterfaceLister::entryFor(interfaceName, QHostAddress(text));
}

DefaultRoute v4(const QString &interfaceName, quint64 metric)
{
    return {AddressFamily::IPv4, interfaceName, metric};
}

DefaultRoute v6(const QString &interfaceName, quint64 metric)
{
    return {AddressFamily::IPv6, interfaceName, metric};
}

// A PC whose system lists a container bridge and a VPN before its Wi-Fi, and
// a modem that has only link-local addresses.
const QList<SystemAddressEntry> pc{
    entry(u"lo"_qs, u"127.0.0.1"_qs),
    entry(u"docker0"_qs, u"172.17.0.1"_qs),
    entry(u"tailscale0"_qs, u"100.101.102.103"_qs),
    entry(u"wlan0"_qs, u"192.168.1.20"_qs),
    entry(u"tailscale0"_qs, u"fd7a:115c:a1e0::1"_qs),
    entry(u"wwan0"_qs, u"169.254.9.9"_qs),
    entry(u"wlan0"_qs, u"2001:db8::20"_qs),
    entry(u"wwan0"_qs, u"fe80::9"_qs),
    entry(u"lo"_qs, u"::1"_qs),
};

// The expected text of one interface: its name, then its usable addresses in listing order.
// Addresses that lie apart in the listing, as those of tailscale0 and wlan0 do, end up on one
// line. Neither lo nor wwan0 has such a text, since loopback and link-local addresses are left
// out.
const QString docker = u"docker0: 172.17.0.1"_qs;
const QString tailscale = u"tailscale0: 100.101.102.103, fd7a:115c:a1e0::1"_qs;
const QString wlan = u"wlan0: 192.168.1.20, 2001:db8::20"_qs;
} // namespace

class DefaultRouteInterfaceTest : public QObject
{
    Q_OBJECT
private slots:
    void listing_data();
    void listing();
};

// The rows differ only in the routes; the listing is the same for them all, and its own order is
// docker0, tailscale0, wlan0.
void DefaultRouteInterfaceTest::listing_data()
{
    QTest::addColumn<QList<DefaultRoute>>("routes");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no default route: the system's order")
        << QList<DefaultRoute>{} << QStringList{docker, tailscale, wlan};
    QTest::newRow("the default route's interface first, the rest in order")
        << QList<DefaultRoute>{v4(u"wlan0"_qs, 600)} << QStringList{wlan, docker, tailscale};
    QTest::newRow("on the interface listed first already")
        << QList<DefaultRoute>{v4(u"docker0"_qs, 0)} << QStringList{docker, tailscale, wlan};
    // Even if wwan0 is moved to the front, its link-local addresses drop out in the grouping, and
    // the others keep their order.
    QTest::newRow("on an interface with no usable address: the system's order")
        << QList<DefaultRoute>{v4(u"wwan0"_qs, 0)} << QStringList{docker, tailscale, wlan};
    QTest::newRow("on an interface that is not listed: the system's order")
        << QList<DefaultRoute>{v4(u"usb0"_qs, 0)} << QStringList{docker, tailscale, wlan};
    QTest::newRow("IPv6 default only")
        << QList<DefaultRoute>{v6(u"wlan0"_qs, 1024)} << QStringList{wlan, docker, tailscale};
    // The family decides before the metric does: 1 on IPv6 loses to 600 on IPv4.
    QTest::newRow("IPv4 default before an IPv6 one of a lower metric")
        << QList<DefaultRoute>{v6(u"tailscale0"_qs, 1), v4(u"wlan0"_qs, 600)}
        << QStringList{wlan, docker, tailscale};
    // 600 is less than 700 and 5000, so wlan0 wins from the middle of the list; neither the first
    // nor the last route would pass here.
    QTest::newRow("the IPv4 default of the lowest metric")
        << QList<DefaultRoute>{v4(u"tailscale0"_qs, 5000), v4(u"wlan0"_qs, 600),
                               v4(u"docker0"_qs, 700)}
        << QStringList{wlan, docker, tailscale};
    QTest::newRow("the IPv6 default of the lowest metric")
        << QList<DefaultRoute>{v6(u"tailscale0"_qs, 2048), v6(u"wlan0"_qs, 1024)}
        << QStringList{wlan, docker, tailscale};
    // At 100 each the earlier route stays the choice, so only a strictly lower metric may replace
    // it.
    QTest::newRow("of equal metrics, the route listed first")
        << QList<DefaultRoute>{v4(u"tailscale0"_qs, 100), v4(u"wlan0"_qs, 100)}
        << QStringList{tailscale, docker, wlan};
}

void DefaultRouteInterfaceTest::listing()
{
    QFETCH(QList<DefaultRoute>, routes);
    QFETCH(QStringList, expected);
    // Two steps: the routes yield the interface to prefer, then its entries are moved to the front
    // of the raw listing. Grouping comes after that, so the order tested is the one the grouping
    // hands on.
    const QList<SystemAddressEntry> ordered =
        defaultRouteInterfaceFirst(pc, defaultRouteInterface(routes));
    QCOMPARE(described(groupUsableAddresses(ordered)), expected);
    // Moved whole: every address is still there, each once.
    QCOMPARE(ordered.size(), pc.size());
    // The entries of the listing are distinct, so equal sizes together with one match for each of
    // them rule out a lost, doubled or foreign entry.
    for (const SystemAddressEntry &e : pc)
        QCOMPARE(std::count_if(ordered.begin(), ordered.end(),
                               [&](const SystemAddressEntry &o) {
                                   // The name is compared as well as the bytes, so an address that
                                   // ended up on another interface does not count as a match.
                                   return o.interfaceName == e.interfaceName &&
                                          o.rawBytes == e.rawBytes;
                               }),
                 1);
}

QTEST_GUILESS_MAIN(DefaultRouteInterfaceTest)
#include "DefaultRouteInterfaceTest.moc"
