// SPDX-License-Identifier: MIT

// The system's own listing, in network namespaces of the test's own: two
// interfaces, the one listed first without the default route. Both the
// window's chooser and the relay's default take the interface that holds it.

#include "address/ChosenAddresses.h"
#include "address/SystemInterfaceLister.h"
#include "common/Pending.h"
#include "support/AvahiNamespace.h"
#include "support/InterfacePrinting.h"

#include <QProcess>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace {
// The addresses each interface is given in the setup below, in the form the listing is printed:
// name, IPv4, then IPv6. Both have to change together with the setup commands.
const QString first = u"pl-first: 192.0.2.1, 2001:db8:1::1"_qs;
const QString second = u"pl-second: 198.51.100.1, 2001:db8:2::1"_qs;

// The result of `ip args` as a failure message, or empty when it succeeded.
QString ip(const QStringList &args)
{
    QProcess run;
    // The tool's complaints come on its error output; merged, they end up in the failure message.
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("ip"), args);
    // A false result covers both a program that could not be started and one still running after
    // ten seconds. The exit code is looked at last, because it means nothing after a crash.
    if (!run.waitForFinished(10000) || run.exitStatus() != QProcess::NormalExit ||
        run.exitCode() != 0)
        return QStringLiteral("ip %1: %2")
            .arg(args.join(u' '), QString::fromLocal8Bit(run.readAll()));
    return QString();
}
} // namespace

class DefaultRouteListingTest : public QObject
{
    Q_OBJECT
private slots:
    void firstInterface_data();
    void firstInterface();
};

// Each route is a list of arguments for one run of ip, carried out after the common setup. Since
// pl-first leads the plain listing, the rows that expect pl-second in front can pass only if the
// route was taken into account.
void DefaultRouteListingTest::firstInterface_data()
{
    QTest::addColumn<QList<QStringList>>("routes");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no default route: the system's order")
        << QList<QStringList>{} << QStringList{first, second};
    QTest::newRow("IPv4 default on the second")
        << QList<QStringList>{{"route", "add", "default", "dev", "pl-second"}}
        << QStringList{second, first};
    QTest::newRow("IPv6 default only, on the second")
        << QList<QStringList>{{"-6", "route", "add", "default", "dev", "pl-second"}}
        << QStringList{second, first};
    QTest::newRow("IPv4 default on the second, IPv6 on the first")
        << QList<QStringList>{{"-6", "route", "add", "default", "dev", "pl-first", "metric", "1"},
                              {"route", "add", "default", "via", "198.51.100.254"}}
        << QStringList{second, first};
    QTest::newRow("the IPv4 default of the lower metric on the second")
        << QList<QStringList>{{"route", "add", "default", "dev", "pl-first", "metric", "200"},
                              {"route", "add", "default", "dev", "pl-second", "metric", "100"}}
        << QStringList{second, first};
    // These routes discard packets or refuse them and lead to no interface. They have to be passed
    // over whatever their metric, so that the one real default, IPv6 on pl-second, decides.
    QTest::newRow("blackhole and unreachable defaults reach nothing")
        << QList<QStringList>{{"route", "add", "blackhole", "default"},
                              {"route", "add", "unreachable", "default", "metric", "1"},
                              {"-6", "route", "add", "unreachable", "default", "metric", "1"},
                              {"-6", "route", "add", "default", "dev", "pl-second"}}
        << QStringList{second, first};
}

// The namespace belongs to the thread that calls unshare(), and the ip processes started from it
// inherit it, so the commands and the listing see the same two interfaces and the machine's own
// network stays untouched.
void DefaultRouteListingTest::firstInterface()
{
    QFETCH(QList<QStringList>, routes);
    QFETCH(QStringList, expected);

    // A fresh namespace for each case, gone with the next.
    if (unshare(CLONE_NEWNET) != 0)
        SKIP_UNLESS_CI(QStringLiteral("cannot make a network namespace (needs root): ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
    // Numbered, so that the system lists pl-first first.
    const QList<QStringList> setup = {
        {"link", "set", "lo", "up"},
        {"link", "add", "pl-first", "index", "20", "type", "veth", "peer", "name", "pl-second",
         "index", "21"},
        {"link", "set", "pl-first", "up"},
        {"link", "set", "pl-second", "up"},
        {"addr", "add", "192.0.2.1/24", "dev", "pl-first"},
        {"-6", "addr", "add", "2001:db8:1::1/64", "dev", "pl-first", "nodad"},
        {"addr", "add", "198.51.100.1/24", "dev", "pl-second"},
        {"-6", "addr", "add", "2001:db8:2::1/64", "dev", "pl-second", "nodad"},
    };
    // The setup runs first, since a route needs its device up and its gateway's network known. The
    // first command that fails ends the case with its message.
    for (const QStringList &step : setup + routes) {
        const QString error = ip(step);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    SystemInterfaceLister lister;
    QFuture<QList<NetInterface>> listing = lister.listLocalInterfaces();
    // The listing arrives as a future, so the event loop is turned until it is finished; its value
    // is read only after that.
    QTRY_VERIFY(listing.isFinished());
    QCOMPARE(described(outcomeOf(listing).value.value()), expected);

    // The relay without --interface or --address listens on the first's.
    const QStringList relayed =
        chosenAddresses({}, std::nullopt, SystemInterfaceLister::systemEntries());
    const QString firstListed = expected.first();
    QCOMPARE(relayed.join(u", "), firstListed.mid(firstListed.indexOf(u": ") + 2));
}

QTEST_GUILESS_MAIN(DefaultRouteListingTest)
#include "DefaultRouteListingTest.moc"
