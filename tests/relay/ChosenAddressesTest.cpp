// SPDX-License-Identifier: MIT

#include "address/ChosenAddresses.h"

#include "address/SystemInterfaceLister.h"
#include "relay/RelayCommandLine.h"

#include <QHostAddress>
#include <QTest>

namespace {

SystemAddressEntry entry(const QString &interfaceName, const QString &text)
{
    return *SystemInterfaceLister::entryFor(interfaceName, QHostAddress(text));
}

// A laptop: loopback, a wired interface with a link-local and two usable
// addresses, and Wi-Fi.
const QList<SystemAddressEntry> laptop{
    entry(u"lo"_qs, u"127.0.0.1"_qs),      entry(u"lo"_qs, u"::1"_qs),
    entry(u"eth0"_qs, u"fe80::1"_qs),      entry(u"eth0"_qs, u"192.168.1.20"_qs),
    entry(u"eth0"_qs, u"2001:db8::20"_qs), entry(u"wlan0"_qs, u"169.254.3.4"_qs),
    entry(u"wlan0"_qs, u"10.0.0.5"_qs),
};

RelayOptions onInterface(const QString &name)
{
    RelayOptions options;
    options.interfaceName = name;
    return options;
}

RelayOptions onAddresses(const QStringList &addresses)
{
    RelayOptions options;
    options.addresses = addresses;
    return options;
}

} // namespace

Q_DECLARE_METATYPE(RelayOptions)

class ChosenAddressesTest : public QObject
{
    Q_OBJECT

private slots:
    void chosen_data()
    {
        QTest::addColumn<RelayOptions>("options");
        QTest::addColumn<QList<SystemAddressEntry>>("system");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("default: the first interface's usable addresses")
            << RelayOptions() << laptop << QStringList{u"192.168.1.20"_qs, u"2001:db8::20"_qs};
        QTest::newRow("default before any interface has an address")
            << RelayOptions() << QList<SystemAddressEntry>{laptop.mid(0, 3)} << QStringList();
        QTest::newRow("default when the first interface lost its addresses")
            << RelayOptions() << QList<SystemAddressEntry>{laptop.mid(5)}
            << QStringList{u"10.0.0.5"_qs};
        QTest::newRow("an interface: its usable addresses only")
            << onInterface(u"wlan0"_qs) << laptop << QStringList{u"10.0.0.5"_qs};
        QTest::newRow("an interface that is not there (yet)")
            << onInterface(u"usb0"_qs) << laptop << QStringList();
        QTest::newRow("loopback is no interface to listen on")
            << onInterface(u"lo"_qs) << laptop << QStringList();
        QTest::newRow("addresses the computer has now, as written")
            << onAddresses({u"10.0.0.5"_qs, u"2001:0db8:0::0020"_qs, u"192.168.7.7"_qs}) << laptop
            << QStringList{u"10.0.0.5"_qs, u"2001:0db8:0::0020"_qs};
        QTest::newRow("an address named outright, even loopback")
            << onAddresses({u"127.0.0.1"_qs, u"127.0.0.1"_qs}) << laptop
            << QStringList{u"127.0.0.1"_qs};
    }
    void chosen()
    {
        QFETCH(RelayOptions, options);
        QFETCH(QList<SystemAddressEntry>, system);
        QFETCH(QStringList, expected);
        QCOMPARE(chosenAddresses(options.addresses, options.interfaceName, system), expected);
    }

    void foreignAddress()
    {
        QCOMPARE(firstForeignAddress({u"192.168.1.20"_qs, u"::1"_qs}, laptop), std::nullopt);
        QCOMPARE(
            firstForeignAddress({u"192.168.1.20"_qs, u"192.168.1.21"_qs, u"8.8.8.8"_qs}, laptop),
            std::optional(u"192.168.1.21"_qs));
        QCOMPARE(firstForeignAddress({u"2001:db8::21"_qs}, laptop),
                 std::optional(u"2001:db8::21"_qs));
    }
};

QTEST_GUILESS_MAIN(ChosenAddressesTest)
#include "ChosenAddressesTest.moc"
