// SPDX-License-Identifier: MIT

// portlantern-relay as a user on the network meets it: a service announced
// through a real avahi-daemon answers on 127.0.0.1 only; the relay runs in
// the daemon's namespace, and curl in the peer namespace (the "phone") reads
// the service through it while the service, the addresses and the daemon
// change under it.

#include "RelayProcess.h"

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/QrReading.h"
#include "support/TestUpstream.h"

#include <QHostAddress>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QString serviceName = QStringLiteral("VRChat-Client-Relay");

// The host information of the test's service at port: it names the port.
QByteArray hostInfo(quint16 port)
{
    return "{\"NAME\":\"service " + QByteArray::number(port) + "\"}";
}

// A local service that tells its answers apart: each names its own port.
// It answers the host check as an OSCQuery service does.
std::unique_ptr<TestUpstream> oscService()
{
    auto service = std::make_unique<TestUpstream>();
    service->answersHostInfo = false; // its own, below
    const quint16 number = service->port();
    const QByteArray port = QByteArray::number(number);
    service->setResponder([number, port](const QByteArray &head) {
        const QByteArray target = head.split(' ').value(1);
        if (target == "/?HOST_INFO")
            return TestUpstream::response(200, hostInfo(number),
                                          {{"content-type", "application/json"}});
        return TestUpstream::response(200, "service " + port + " got " + target);
    });
    return service;
}

QByteArray endpoint(const QString &address, quint16 port)
{
    return address.toUtf8() + ':' + QByteArray::number(port);
}

QByteArray line(const char *event, const QString &address, quint16 port)
{
    return QByteArray(event) + " http://" + endpoint(address, port) + '/';
}

// A port that nothing listens on at address just now.
quint16 freePort(const QString &address)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(address)) ? probe.serverPort() : 0;
}

// Whether the relay has told that the service is now at port: found there,
// or (the same instance) moved there.
bool toldServiceAt(RelayProcess &relay, quint16 port)
{
    const QByteArray end = " on port " + QByteArray::number(port);
    const QByteArrayList lines = relay.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const QByteArray &l) {
        return l.startsWith("service ") && l.endsWith(end);
    });
}

const QByteArray noService = "503 No OSCQuery service is available\n";

} // namespace

class RelayEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void followsTheServiceToItsNewPort();
    void followsTheAddressesOfTheInterface();
    void followsTheDefaultRoute();
    void staysUpThroughADaemonRestart();
    void failedBindIsTriedAgainAtTheNextChange();
    void fixedPortOutlivesGameRestarts();
    void quietStillWritesFailures();
    void qrCodeOfTheUrlOnATerminal();

private:
    std::unique_ptr<AvahiPublication> announce(quint16 port);
    // curl in the peer namespace; its exit code and output.
    CommandResult fetchFromPeer(const QString &address, quint16 port, const QString &target);
    // The status and the body, "503 No ...", as curl in the peer gets them.
    QByteArray answerFromPeer(const QString &address, quint16 port, const QString &target);
    // Another address of the namespace's subnet, on its interface.
    QString extraAddress() const;
    std::optional<QString> changeExtraAddress(const char *change) const;

    std::unique_ptr<AvahiNamespace> m_network;
};

void RelayEndToEndTest::initTestCase()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        QFAIL(qPrintable(*error));
    // The relay, started from here, lives in the namespace avahi-daemon serves.
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        QFAIL(qPrintable(*error));
}

std::unique_ptr<AvahiPublication> RelayEndToEndTest::announce(quint16 port)
{
    auto publication = m_network->publish(serviceName, oscType, port);
    if (const auto error = publication->waitEstablished(10s)) {
        qWarning("%s", qPrintable(*error));
        return nullptr;
    }
    return publication;
}

CommandResult RelayEndToEndTest::fetchFromPeer(const QString &address, quint16 port,
                                               const QString &target)
{
    const QString url = QStringLiteral("http://%1:%2%3").arg(address).arg(port).arg(target);
    return m_network->runInPeer({QStringLiteral("curl"), QStringLiteral("-sS"),
                                 QStringLiteral("--max-time"), QStringLiteral("10"),
                                 QStringLiteral("--noproxy"), QStringLiteral("*"), url});
}

QByteArray RelayEndToEndTest::answerFromPeer(const QString &address, quint16 port,
                                             const QString &target)
{
    const QString url = QStringLiteral("http://%1:%2%3").arg(address).arg(port).arg(target);
    const CommandResult run = m_network->runInPeer(
        {QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--max-time"),
         QStringLiteral("10"), QStringLiteral("--noproxy"), QStringLiteral("*"),
         QStringLiteral("--write-out"), QStringLiteral("\n%{http_code}"), url});
    if (!run.succeeded())
        return "(" + run.describe({}).toUtf8() + ")";
    const qsizetype split = run.output.lastIndexOf('\n');
    return run.output.mid(split + 1) + ' ' + run.output.left(split);
}

QString RelayEndToEndTest::extraAddress() const
{
    QString address = m_network->address();
    return address.left(address.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".77");
}

std::optional<QString> RelayEndToEndTest::changeExtraAddress(const char *change) const
{
    return m_network->ip({QStringLiteral("-n"), m_network->namespaceName(), QStringLiteral("addr"),
                          QString::fromLatin1(change), extraAddress() + QStringLiteral("/24"),
                          QStringLiteral("dev"), m_network->interfaceName()});
}

void RelayEndToEndTest::followsTheServiceToItsNewPort()
{
    const auto first = oscService();
    const auto second = oscService();
    const QString address = m_network->address();
    auto announcement = announce(first->port());
    QVERIFY(announcement);

    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, first->port())), relay.transcript());
    QVERIFY2(relay.hasWritten("service found: " + serviceName.toUtf8() + " on port " +
                              QByteArray::number(first->port())),
             relay.transcript());

    const CommandResult read = fetchFromPeer(address, first->port(), QStringLiteral("/avatar?x=1"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    QCOMPARE(read.output, "service " + QByteArray::number(first->port()) + " got /avatar?x=1");
    // The request's own lines, as the window's proxy writes them.
    QVERIFY2(relay.lines().contains("/avatar") && relay.lines().contains("x=1"),
             relay.transcript());

    // The game restarts: the service goes and comes back on another port.
    announcement.reset();
    announcement = announce(second->port());
    QVERIFY(announcement);
    QVERIFY2(relay.waitForLine(line("listening on", address, second->port())), relay.transcript());
    QVERIFY2(relay.hasWritten(line("stopped listening on", address, first->port())),
             relay.transcript());

    const CommandResult moved = fetchFromPeer(address, second->port(), QStringLiteral("/input"));
    QVERIFY2(moved.succeeded(), qPrintable(moved.describe({})));
    QCOMPARE(moved.output, "service " + QByteArray::number(second->port()) + " got /input?");
    const CommandResult old = fetchFromPeer(address, first->port(), QStringLiteral("/input"));
    QCOMPARE(old.exitCode, 7); // curl: connection refused

    // Gone altogether: nothing listens.
    announcement.reset();
    QVERIFY2(relay.waitForLine(line("stopped listening on", address, second->port())),
             relay.transcript());
    QVERIFY2(relay.hasWritten("service lost: " + serviceName.toUtf8()), relay.transcript());
    QCOMPARE(fetchFromPeer(address, second->port(), QStringLiteral("/")).exitCode, 7);
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::followsTheAddressesOfTheInterface()
{
    const auto service = oscService();
    auto announcement = announce(service->port());
    QVERIFY(announcement);
    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--interface"), m_network->interfaceName()});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", m_network->address(), service->port())),
             relay.transcript());

    // A new lease: the interface gains an address while the relay runs.
    if (const auto error = changeExtraAddress("add"))
        QFAIL(qPrintable(*error));
    auto removeExtra = qScopeGuard([&] { changeExtraAddress("del"); });
    QVERIFY2(relay.waitForLine(line("listening on", extraAddress(), service->port())),
             relay.transcript());
    const CommandResult read = fetchFromPeer(extraAddress(), service->port(), QStringLiteral("/x"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    QCOMPARE(read.output, "service " + QByteArray::number(service->port()) + " got /x?");

    removeExtra.dismiss();
    if (const auto error = changeExtraAddress("del"))
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("stopped listening on", extraAddress(), service->port())),
             relay.transcript());
    // The first address was never touched.
    QVERIFY(!relay.hasWritten(line("stopped listening on", m_network->address(), service->port())));
    const CommandResult still =
        fetchFromPeer(m_network->address(), service->port(), QStringLiteral("/y"));
    QVERIFY2(still.succeeded(), qPrintable(still.describe({})));
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::followsTheDefaultRoute()
{
    // A second interface, listed after the namespace's own; the peer cannot
    // reach it.
    const QString n = QStringLiteral("-n");
    const QString space = m_network->namespaceName();
    const QString other = QStringLiteral("pl-route");
    const QString otherAddress = QStringLiteral("203.0.113.7");
    const auto removeOther = qScopeGuard([&] {
        m_network->ip({n, space, QStringLiteral("link"), QStringLiteral("del"), other});
    });
    for (const QStringList &step : QList<QStringList>{
             {n, space, "link", "add", other, "type", "veth", "peer", "name", "pl-route-end"},
             // No link-local addresses, whose arrival would be changes of their own.
             {n, space, "link", "set", other, "addrgenmode", "none"},
             {n, space, "link", "set", "pl-route-end", "addrgenmode", "none"},
             {n, space, "link", "set", other, "up"},
             {n, space, "link", "set", "pl-route-end", "up"},
             {n, space, "addr", "add", otherAddress + QStringLiteral("/24"), "dev", other}}) {
        if (const auto error = m_network->ip(step))
            QFAIL(qPrintable(*error));
    }
    const auto service = oscService();
    const quint16 port = service->port();
    auto announcement = announce(port);
    QVERIFY(announcement);

    // No default route: the system's first interface.
    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", m_network->address(), port)),
             relay.transcript());
    QVERIFY(!relay.hasWritten(line("listening on", otherAddress, port)));

    // The default route comes, with no address changed: the relay moves to
    // the interface that holds it.
    if (const auto error = m_network->ip({n, space, QStringLiteral("route"), QStringLiteral("add"),
                                          QStringLiteral("default"), QStringLiteral("dev"), other}))
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("listening on", otherAddress, port)), relay.transcript());
    QVERIFY2(relay.waitForLine(line("stopped listening on", m_network->address(), port)),
             relay.transcript());
    QCOMPARE(fetchFromPeer(m_network->address(), port, QStringLiteral("/")).exitCode, 7);

    // And goes: back to the first interface, where the peer reads again.
    if (const auto error = m_network->ip({n, space, QStringLiteral("route"), QStringLiteral("del"),
                                          QStringLiteral("default"), QStringLiteral("dev"), other}))
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("stopped listening on", otherAddress, port)),
             relay.transcript());
    QVERIFY2(relay.waitFor([&] {
        return relay.lines().count(line("listening on", m_network->address(), port)) == 2;
    }),
             relay.transcript());
    const CommandResult read = fetchFromPeer(m_network->address(), port, QStringLiteral("/back"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    QCOMPARE(read.output, "service " + QByteArray::number(port) + " got /back?");
    QCOMPARE(relay.terminate(), 0);
}

// The relay needs no DNS-SD daemon: it hears avahi's announcements while
// avahi-daemon runs, keeps serving when it stops, and still finds a service
// that announces itself without it.
void RelayEndToEndTest::staysUpThroughADaemonRestart()
{
    const auto before = oscService();
    const auto after = oscService();
    const QString address = m_network->address();
    auto announcement = announce(before->port());
    QVERIFY(announcement);
    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, before->port())), relay.transcript());

    m_network->stopDaemon();
    auto restart = qScopeGuard([&] { m_network->startDaemon(); });
    // avahi-daemon says goodbye for what it published as it goes.
    QVERIFY2(relay.waitForLine(line("stopped listening on", address, before->port())),
             relay.transcript());

    restart.dismiss();
    if (const auto error = m_network->startDaemon())
        QFAIL(qPrintable(*error));
    announcement = announce(after->port());
    QVERIFY(announcement);
    QVERIFY2(relay.waitForLine(line("listening on", address, after->port())), relay.transcript());
    const CommandResult read = fetchFromPeer(address, after->port(), QStringLiteral("/later"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    QCOMPARE(read.output, "service " + QByteArray::number(after->port()) + " got /later?");
    QVERIFY(relay.running());
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::failedBindIsTriedAgainAtTheNextChange()
{
    const auto service = oscService();
    const QString address = m_network->address();
    // Someone else holds the port on the relay's address.
    auto squatter = std::make_unique<QTcpServer>();
    QVERIFY(squatter->listen(QHostAddress(address), service->port()));
    auto announcement = announce(service->port());
    QVERIFY(announcement);

    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--address"), address, QStringLiteral("--quiet")});
    QVERIFY(relay.started());
    const QByteArray failed =
        "bind failed on " + endpoint(address, service->port()) +
        ": Failed to create server socket (OS Error: Address already in use, errno = 98), "
        "address = " +
        address.toUtf8() + ", port = " + QByteArray::number(service->port());
    // A failure, on stderr even when quiet.
    QVERIFY2(relay.waitForErrorLine(failed), relay.transcript());
    QVERIFY(relay.running());

    // The port is free again; the next change of an address tries again.
    squatter.reset();
    if (const auto error = changeExtraAddress("add"))
        QFAIL(qPrintable(*error));
    auto removeExtra = qScopeGuard([&] { changeExtraAddress("del"); });
    QVERIFY2(relay.waitForLine(line("listening on", address, service->port())), relay.transcript());
    // Only the named address is listened on.
    QVERIFY(!relay.hasWritten(line("listening on", extraAddress(), service->port())));

    const CommandResult read = fetchFromPeer(address, service->port(), QStringLiteral("/quiet"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    // Quiet: the event lines only, none for the request.
    QVERIFY2(!relay.lines().contains("/quiet"), relay.transcript());
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::fixedPortOutlivesGameRestarts()
{
    const auto first = oscService();
    const auto second = oscService();
    const auto third = oscService();
    const QString address = m_network->address();
    const quint16 port = freePort(address);
    QVERIFY(port != 0);
    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--port"), QString::number(port), QStringLiteral("--qr")});
    QVERIFY(relay.started());
    // Bound before any service, so the URL can be handed out at once.
    QVERIFY2(relay.waitForLine(line("listening on", address, port)), relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")), noService);

    auto announcement = announce(first->port());
    QVERIFY(announcement);
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, first->port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + hostInfo(first->port()));

    // The game restarts and announces a new port; the phone keeps its URL.
    announcement.reset();
    announcement = announce(second->port());
    QVERIFY(announcement);
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, second->port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + hostInfo(second->port()));

    // Between two games the port stays the relay's, and answers 503.
    const QByteArray lost = "service lost: " + serviceName.toUtf8();
    const qsizetype lostBefore = relay.lines().count(lost);
    announcement.reset();
    QVERIFY2(relay.waitFor([&] { return relay.lines().count(lost) > lostBefore; }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/avatar")), noService);
    QTcpServer taker;
    QVERIFY(!taker.listen(QHostAddress(address), port));
    announcement = announce(third->port());
    QVERIFY(announcement);
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, third->port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + hostInfo(third->port()));

    const QByteArray transcript = relay.transcript();
    QVERIFY2(!transcript.contains("stopped listening"), transcript.constData());
    // Standard output is no terminal here, so --qr draws nothing.
    QVERIFY2(!transcript.contains("\x1b["), transcript.constData());
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::quietStillWritesFailures()
{
    const QString address = m_network->address();
    const quint16 port = freePort(address);
    QVERIFY(port != 0);
    RelayProcess relay(
        m_network->busEnvironment(),
        {QStringLiteral("--port"), QString::number(port), QStringLiteral("--quiet")});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, port)), relay.transcript());

    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/quiet?x=1")), noService);
    QVERIFY2(relay.waitForErrorLine("Unhandled failure: Relaying /quiet?x=1: no OSCJSON mDNS "
                                    "service found"),
             relay.transcript());

    // An instance that nothing on this computer serves is ignored, and said.
    const quint16 dead = freePort(QStringLiteral("127.0.0.1"));
    auto announcement = announce(dead);
    QVERIFY(announcement);
    const QByteArray ignored = "Ignoring OSCJSON mDNS service \"" + serviceName.toUtf8() +
                               "\" on port " + QByteArray::number(dead) + ": ";
    QVERIFY2(relay.waitFor([&] {
        const QByteArrayList lines = relay.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QByteArray &l) { return l.startsWith(ignored); });
    }),
             relay.transcript());

    // Only the request's own lines are left out.
    QVERIFY2(!relay.lines().contains("/quiet") && !relay.lines().contains("x=1"),
             relay.transcript());
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::qrCodeOfTheUrlOnATerminal()
{
    const QString address = m_network->address();
    const quint16 port = freePort(address);
    QVERIFY(port != 0);
    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--port"), QString::number(port), QStringLiteral("--qr")},
                       RelayProcess::Output::Terminal);
    QVERIFY(relay.started());
    const QByteArray listening = line("listening on", address, port);
    QVERIFY2(relay.waitForLine(listening), relay.transcript());

    // The code follows its line: as many lines as half its height with the
    // quiet zone, all as wide as the first.
    QByteArrayList code;
    QVERIFY2(relay.waitFor([&] {
        const QByteArrayList lines = relay.lines();
        code = lines.mid(lines.indexOf(listening) + 1);
        return !code.isEmpty() && code.size() >= (terminalWidth(code.first()) + 1) / 2;
    }),
             relay.transcript());
    code = code.mid(0, (terminalWidth(code.first()) + 1) / 2);
    QCOMPARE(readTerminalQrCode(code), QString::fromUtf8(listening.mid(sizeof "listening on")));
    QCOMPARE(relay.terminate(), 0);
}

QTEST_GUILESS_MAIN(RelayEndToEndTest)
#include "RelayEndToEndTest.moc"
