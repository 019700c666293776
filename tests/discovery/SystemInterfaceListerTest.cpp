// SPDX-License-Identifier: MIT

#include "address/SystemInterfaceLister.h"
#include "common/Pending.h"
#include "support/InterfacePrinting.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace {
bool inCi()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

bool run(const QStringList &command)
{
    return QProcess::execute(command.first(), command.mid(1)) == 0;
}

QByteArray bytesOf(const QHostAddress &ip)
{
    if (ip.protocol() == QAbstractSocket::IPv4Protocol)
        return QByteArray::fromHex(
            QByteArray::number(ip.toIPv4Address(), 16).rightJustified(8, '0'));
    const Q_IPV6ADDR v = ip.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(v.c), 16);
}
} // namespace

// Runs in a network namespace of its own, with two veth ends whose addresses
// the test chose, so the listing is known in advance.
class SystemInterfaceListerTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void answersOnTheEventLoop();
    void listsTheNamespacesUsableAddresses();
    void dropsThePendingAnswerWithTheLister();
};

void SystemInterfaceListerTest::initTestCase()
{
    if (unshare(CLONE_NEWNET) != 0) {
        const QByteArray reason =
            "cannot make a network namespace (needs root): " + QByteArray(std::strerror(errno));
        if (inCi())
            QFAIL(reason.constData());
        QSKIP(reason.constData());
    }
    const QList<QStringList> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "pl-a", "type", "veth", "peer", "name", "pl-b"},
        {"ip", "link", "set", "pl-a", "up"},
        {"ip", "link", "set", "pl-b", "up"},
        {"ip", "addr", "add", "192.0.2.5/24", "dev", "pl-a"},
        {"ip", "addr", "add", "169.254.7.7/16", "dev", "pl-a"},
        {"ip", "-6", "addr", "add", "fe80::5/64", "dev", "pl-a", "nodad"},
        {"ip", "-6", "addr", "add", "fec0::5/64", "dev", "pl-a", "nodad"},
        {"ip", "-6", "addr", "add", "fe90::5/64", "dev", "pl-a", "nodad"},
        {"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "pl-a", "nodad"},
        {"ip", "addr", "add", "198.51.100.7/24", "dev", "pl-b"},
    };
    for (const QStringList &command : setup)
        QVERIFY2(run(command), qPrintable(command.join(' ')));
}

void SystemInterfaceListerTest::answersOnTheEventLoop()
{
    SystemInterfaceLister lister;
    QFuture<QList<NetInterface>> listing = lister.listLocalInterfaces();
    QVERIFY(!listing.isFinished());
    QTRY_VERIFY(listing.isFinished());
    QVERIFY(outcomeOf(listing).ok());
}

void SystemInterfaceListerTest::listsTheNamespacesUsableAddresses()
{
    SystemInterfaceLister lister;
    QFuture<QList<NetInterface>> listing = lister.listLocalInterfaces();
    QTRY_VERIFY(listing.isFinished());
    const QList<NetInterface> interfaces = outcomeOf(listing).value.value();

    // lo has only loopback addresses and is left out; fe90::5 is offered and
    // written without the scope Qt gives it.
    const QString a = QStringLiteral("pl-a: 192.0.2.5, 2001:db8::5, fe90::5");
    const QString b = QStringLiteral("pl-b: 198.51.100.7");
    const bool aFirst = QNetworkInterface::interfaceIndexFromName("pl-a") <
                        QNetworkInterface::interfaceIndexFromName("pl-b");
    QCOMPARE(described(interfaces), aFirst ? QStringList({a, b}) : QStringList({b, a}));

    for (const NetInterface &i : interfaces) {
        for (const LocalAddress &address : i.addresses) {
            QCOMPARE(address.hostName, std::optional<QString>(QString()));
            QCOMPARE(address.rawBytes, bytesOf(QHostAddress(address.numericText)));
        }
    }
}

void SystemInterfaceListerTest::dropsThePendingAnswerWithTheLister()
{
    auto lister = std::make_unique<SystemInterfaceLister>();
    QFuture<QList<NetInterface>> listing = lister->listLocalInterfaces();
    lister.reset();
    QTRY_VERIFY(listing.isFinished());
    QVERIFY(!outcomeOf(listing).ok());
}

QTEST_GUILESS_MAIN(SystemInterfaceListerTest)
#include "SystemInterfaceListerTest.moc"
