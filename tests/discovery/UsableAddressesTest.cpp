// SPDX-License-Identifier: MIT

#include "address/UsableAddresses.h"
#include "support/InterfacePrinting.h"

#include <QHostAddress>
#include <QTest>

namespace {
SystemAddressEntry entry(const QString &interfaceName, const QString &text)
{
    const QHostAddress ip(text);
    SystemAddressEntry e;
    e.interfaceName = interfaceName;
    e.numericText = text;
    if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v = ip.toIPv4Address();
        e.family = AddressFamily::IPv4;
        for (int shift = 24; shift >= 0; shift -= 8)
            e.rawBytes.append(char(v >> shift));
    } else {
        const Q_IPV6ADDR v = ip.toIPv6Address();
        e.family = AddressFamily::IPv6;
        e.rawBytes = QByteArray(reinterpret_cast<const char *>(v.c), 16);
    }
    return e;
}

} // namespace

class UsableAddressesTest : public QObject
{
    Q_OBJECT
private slots:
    void groupsUsableAddresses_data();
    void groupsUsableAddresses();
    void listedAddressesHaveEmptyHostName();
    void dropsEntriesWhoseBytesDoNotFitTheFamily();
    void chooserLabel_data();
    void chooserLabel();
};

void UsableAddressesTest::groupsUsableAddresses_data()
{
    QTest::addColumn<QList<SystemAddressEntry>>("entries");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing") << QList<SystemAddressEntry>{} << QStringList{};
    QTest::newRow("only loopback and link-local")
        << QList<SystemAddressEntry>{entry("lo", "127.0.0.1"), entry("lo", "::1"),
                                     entry("eth0", "169.254.3.4"), entry("eth0", "fe80::1")}
        << QStringList{};
    QTest::newRow("all of 127/8 and 169.254/16 is dropped")
        << QList<SystemAddressEntry>{entry("lo", "127.45.6.7"), entry("eth0", "169.254.255.1"),
                                     entry("eth0", "169.253.1.1"), entry("eth0", "170.254.1.1"),
                                     entry("eth0", "128.0.0.1")}
        << QStringList{"eth0: 169.253.1.1, 170.254.1.1, 128.0.0.1"};
    QTest::newRow("only ::1 is IPv6 loopback")
        << QList<SystemAddressEntry>{entry("lo", "::1"), entry("lo", "::2"), entry("lo", "1::1")}
        << QStringList{"lo: ::2, 1::1"};
    QTest::newRow("IPv6 link-local by mask 0xB0")
        << QList<SystemAddressEntry>{entry("eth0", "fe80::1"), entry("eth0", "fe8f::1"),
                                     entry("eth0", "fe90::1"), entry("eth0", "febf::1"),
                                     entry("eth0", "fec0::1"), entry("eth0", "fecf::1"),
                                     entry("eth0", "fed0::1"), entry("eth0", "fe00::1"),
                                     entry("eth0", "ff80::1")}
        << QStringList{"eth0: fe90::1, febf::1, fed0::1, fe00::1, ff80::1"};
    QTest::newRow("both families in the system's order")
        << QList<SystemAddressEntry>{entry("eth0", "2001:db8::5"), entry("eth0", "192.168.1.20"),
                                     entry("eth0", "fd00::2")}
        << QStringList{"eth0: 2001:db8::5, 192.168.1.20, fd00::2"};
    QTest::newRow("several interfaces, interleaved")
        << QList<SystemAddressEntry>{entry("eth0", "192.168.1.20"), entry("wlan0", "10.0.0.5"),
                                     entry("eth0", "2001:db8::1"), entry("wlan0", "fd00::9")}
        << QStringList{"eth0: 192.168.1.20, 2001:db8::1", "wlan0: 10.0.0.5, fd00::9"};
    QTest::newRow("interfaces ordered by their first kept address")
        << QList<SystemAddressEntry>{entry("lo", "127.0.0.1"), entry("eth0", "fe80::1"),
                                     entry("wlan0", "10.0.0.5"), entry("eth0", "192.168.1.20"),
                                     entry("lo", "::1")}
        << QStringList{"wlan0: 10.0.0.5", "eth0: 192.168.1.20"};
}

void UsableAddressesTest::groupsUsableAddresses()
{
    QFETCH(QList<SystemAddressEntry>, entries);
    QFETCH(QStringList, expected);
    QCOMPARE(described(groupUsableAddresses(entries)), expected);
}

void UsableAddressesTest::listedAddressesHaveEmptyHostName()
{
    const QList<NetInterface> listed =
        groupUsableAddresses({entry("eth0", "192.168.1.20"), entry("eth0", "2001:db8::1")});
    QCOMPARE(listed.size(), 1);
    for (const LocalAddress &a : listed.first().addresses) {
        QVERIFY(a.hostName.has_value());
        QCOMPARE(*a.hostName, QString());
        QCOMPARE(a.chooserLabel(), QStringLiteral(" ") + a.numericText);
    }
    QCOMPARE(listed.first().addresses.at(1).family, AddressFamily::IPv6);
    QCOMPARE(listed.first().addresses.at(1).rawBytes, entry("x", "2001:db8::1").rawBytes);
}

void UsableAddressesTest::dropsEntriesWhoseBytesDoNotFitTheFamily()
{
    SystemAddressEntry shortV4 = entry("eth0", "192.168.1.20");
    shortV4.rawBytes.chop(1);
    SystemAddressEntry v6AsV4 = entry("eth0", "2001:db8::1");
    v6AsV4.family = AddressFamily::IPv4;
    const QList<NetInterface> listed =
        groupUsableAddresses({shortV4, v6AsV4, entry("eth0", "10.0.0.5")});
    QCOMPARE(described(listed), QStringList{"eth0: 10.0.0.5"});
}

void UsableAddressesTest::chooserLabel_data()
{
    QTest::addColumn<std::optional<QString>>("hostName");
    QTest::addColumn<QString>("numericText");
    QTest::addColumn<QString>("label");

    QTest::newRow("empty host name") << std::optional<QString>(QString()) << "192.168.1.20"
                                     << " 192.168.1.20";
    QTest::newRow("absent host name") << std::optional<QString>() << "192.168.1.20"
                                      << "192.168.1.20 192.168.1.20";
    QTest::newRow("named host") << std::optional<QString>("gaming-pc") << "2001:db8::1"
                                << "gaming-pc 2001:db8::1";
}

void UsableAddressesTest::chooserLabel()
{
    QFETCH(std::optional<QString>, hostName);
    QFETCH(QString, numericText);
    QFETCH(QString, label);
    LocalAddress address;
    address.numericText = numericText;
    address.hostName = hostName;
    QCOMPARE(address.chooserLabel(), label);
}

QTEST_GUILESS_MAIN(UsableAddressesTest)
#include "UsableAddressesTest.moc"
