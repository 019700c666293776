// SPDX-License-Identifier: MIT

// portlantern-relay as a user on the network meets it: a local service
// answers on 127.0.0.1 only; the relay runs in a network namespace of the
// test's own beside avahi-daemon, and curl in the peer namespace (the
// "phone") reads the service through it while the service, the addresses
// and the daemon change under it. The service is of two kinds: one
// announced through avahi-daemon, and the game's own, which never announces
// and only answers queries (tools/mdns-responder --answer-only).
// PORTLANTERN_RELAY_COMMAND can name another build's relay, such as the
// Windows one run under Wine (tests/windows/wine-relay), which runs the
// game's rows.

#include "RelayProcess.h"

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/FreePort.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/QrReading.h"
#include "support/TestUpstream.h"

#include "discovery/mdns/DnsMessage.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QString serviceName = QStringLiteral("VRChat-Client-Relay");

// The host information of the announced service at port: it names the port.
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

bool browsing(RelayProcess &relay)
{
    const QByteArrayList lines = relay.lines();
    return std::any_of(lines.begin(), lines.end(), [](const QByteArray &l) {
        return l.startsWith("Browsing DNS-SD with Portlantern's own mDNS querier: ");
    });
}

const QByteArray noService = "503 No OSCQuery service is available\n";
constexpr int curlRefused = 7;

// The responders the relay follows.
enum class Kind {
    Announced, // a TestUpstream announced by avahi-daemon, which says goodbye
    Game,      // tools/mdns-responder --answer-only
};
// How a service ends before it comes back.
enum class Ending {
    Goodbye, // a clean exit, with a goodbye
    Killed,  // SIGKILL: nothing is sent
};

QString newGameName()
{
    static int serial = 0xA10000;
    return QStringLiteral("VRChat-Client-") + QString::number(serial++, 16).toUpper();
}

// One local service of a kind, started, ended and started again on another
// port, as a game restarts; it knows what it answers.
class LocalService
{
public:
    LocalService(Kind kind, const AvahiNamespace &network)
        : m_kind(kind)
        , m_network(network)
        , m_name(kind == Kind::Game ? newGameName() : serviceName)
    {
    }

    const QString &name() const { return m_name; }
    quint16 port() const { return m_port; }

    // Starts it on a port other than the last one; the error when it does not
    // come up.
    std::optional<QString> start()
    {
        const quint16 avoid = m_port;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (auto error = startOnce())
                return error;
            if (m_port != avoid)
                return std::nullopt;
        }
        return QStringLiteral("the service kept port %1").arg(avoid);
    }

    // Ends it; the game says goodbye only at a clean exit, avahi-daemon
    // always does.
    void end(Ending ending)
    {
        if (m_game && ending == Ending::Killed)
            m_game->kill();
        else if (m_game)
            m_game->stop();
        m_game.reset();
        m_publication.reset();
        m_upstream.reset();
    }

    // Comes back under another name at its next start (the game's kind).
    void rename() { m_name = newGameName(); }

    // The body of its answer to target.
    QByteArray answerTo(const QByteArray &target) const
    {
        if (m_kind == Kind::Game) {
            if (target == "/?HOST_INFO")
                return R"({"NAME":")" + m_name.toUtf8() +
                       R"(","OSC_PORT":9000,"OSC_TRANSPORT":"UDP"})";
            return R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{"avatar":{"FULL_PATH":"/avatar","ACCESS":0}},"PORT":)" +
                   QByteArray::number(m_port) + '}';
        }
        if (target == "/?HOST_INFO")
            return hostInfo(m_port);
        return "service " + QByteArray::number(m_port) + " got " + target +
               (target.contains('?') ? "" : "?");
    }

private:
    std::optional<QString> startOnce()
    {
        end(Ending::Goodbye);
        if (m_kind == Kind::Game) {
            // Made to say goodbye at a clean exit; a kill still sends nothing.
            m_game = std::make_unique<MdnsResponder>(m_name, QString(), true,
                                                     MdnsResponder::Kind::AnswerOnly);
            if (auto error = m_game->start())
                return error;
            m_port = m_game->port();
            return std::nullopt;
        }
        m_upstream = oscService();
        m_port = m_upstream->port();
        m_publication = m_network.publish(m_name, oscType, m_port);
        return m_publication->waitEstablished(10s);
    }

    Kind m_kind;
    const AvahiNamespace &m_network;
    QString m_name;
    quint16 m_port = 0;
    std::unique_ptr<MdnsResponder> m_game;
    std::unique_ptr<TestUpstream> m_upstream;
    std::unique_ptr<AvahiPublication> m_publication;
};

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Ending)

class RelayEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // A table over the kinds of responder.
    void servesAServiceStartedAfterIt_data();
    void servesAServiceStartedAfterIt();
    void followsTheServiceToItsNewPort_data();
    void followsTheServiceToItsNewPort();
    void fixedPortOutlivesRestarts_data();
    void fixedPortOutlivesRestarts();
    // The announced kind.
    void followsTheAddressesOfTheInterface();
    void followsTheDefaultRoute();
    void staysUpThroughADaemonRestart();
    void failedBindIsTriedAgainAtTheNextChange();
    void quietStillWritesFailures();
    void qrCodeOfTheUrlOnATerminal();
    // With --announce: the game's kind, as a LAN host asks for it.
    void announcesToTheLan_data();
    void announcesToTheLan();

private:
    std::unique_ptr<AvahiPublication> announce(quint16 port);
    // curl in the peer namespace; its exit code and output.
    CommandResult fetchFromPeer(const QString &address, quint16 port, const QString &target);
    // The status and the body, "503 No ...", as curl in the peer gets them;
    // "(curl: exit N ...)" when it gets no answer.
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
    // The relay and the services, started from here, live in the namespace
    // avahi-daemon serves.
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

void RelayEndToEndTest::servesAServiceStartedAfterIt_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("announced") << Kind::Announced;
    QTest::newRow("game") << Kind::Game;
}

void RelayEndToEndTest::servesAServiceStartedAfterIt()
{
    QFETCH(Kind, kind);
    const QString address = m_network->address();
    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitFor([&] { return browsing(relay); }), relay.transcript());

    LocalService service(kind, *m_network);
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("listening on", address, service.port())), relay.transcript());
    QVERIFY2(relay.hasWritten("service found: " + service.name().toUtf8() + " on port " +
                              QByteArray::number(service.port())),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, service.port(), QStringLiteral("/")),
             "200 " + service.answerTo("/"));
    QCOMPARE(answerFromPeer(address, service.port(), QStringLiteral("/?HOST_INFO")),
             "200 " + service.answerTo("/?HOST_INFO"));
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::followsTheServiceToItsNewPort_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("sameName");
    QTest::newRow("announced, goodbye, same name") << Kind::Announced << Ending::Goodbye << true;
    QTest::newRow("game, killed, new name") << Kind::Game << Ending::Killed << false;
    QTest::newRow("game, killed, same name") << Kind::Game << Ending::Killed << true;
    QTest::newRow("game, clean exit with goodbye, same name")
        << Kind::Game << Ending::Goodbye << true;
}

void RelayEndToEndTest::followsTheServiceToItsNewPort()
{
    QFETCH(Kind, kind);
    QFETCH(Ending, ending);
    QFETCH(bool, sameName);
    const QString address = m_network->address();
    LocalService service(kind, *m_network);
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    const quint16 first = service.port();

    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, first)), relay.transcript());
    QVERIFY2(relay.hasWritten("service found: " + service.name().toUtf8() + " on port " +
                              QByteArray::number(first)),
             relay.transcript());

    const CommandResult read = fetchFromPeer(address, first, QStringLiteral("/avatar?x=1"));
    QVERIFY2(read.succeeded(), qPrintable(read.describe({})));
    QCOMPARE(read.output, service.answerTo("/avatar?x=1"));
    // The request's own lines, as the window's proxy writes them; they may
    // come after the answer.
    QVERIFY2(relay.waitFor([&] {
        return relay.lines().contains("/avatar") && relay.lines().contains("x=1");
    }),
             relay.transcript());

    // The game restarts at once on another port.
    service.end(ending);
    if (!sameName)
        service.rename();
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    const quint16 second = service.port();
    QVERIFY2(relay.waitForLine(line("listening on", address, second)), relay.transcript());
    QVERIFY2(relay.waitForLine(line("stopped listening on", address, first)), relay.transcript());
    QCOMPARE(answerFromPeer(address, second, QStringLiteral("/input")),
             "200 " + service.answerTo("/input"));
    QCOMPARE(answerFromPeer(address, second, QStringLiteral("/?HOST_INFO")),
             "200 " + service.answerTo("/?HOST_INFO"));
    QCOMPARE(fetchFromPeer(address, first, QStringLiteral("/input")).exitCode, curlRefused);

    // Gone altogether: nothing listens.
    service.end(ending);
    QVERIFY2(relay.waitForLine(line("stopped listening on", address, second)), relay.transcript());
    QVERIFY2(relay.hasWritten("service lost: " + service.name().toUtf8()), relay.transcript());
    QCOMPARE(fetchFromPeer(address, second, QStringLiteral("/")).exitCode, curlRefused);
    QCOMPARE(relay.terminate(), 0);
}

void RelayEndToEndTest::fixedPortOutlivesRestarts_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Ending>("ending");
    QTest::newRow("announced, goodbye") << Kind::Announced << Ending::Goodbye;
    QTest::newRow("game, killed") << Kind::Game << Ending::Killed;
}

void RelayEndToEndTest::fixedPortOutlivesRestarts()
{
    QFETCH(Kind, kind);
    QFETCH(Ending, ending);
    const QString address = m_network->address();
    const quint16 port = freePort(address);
    QVERIFY(port != 0);
    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--port"), QString::number(port), QStringLiteral("--qr")});
    QVERIFY(relay.started());
    // Bound before any service, so the URL can be handed out at once.
    QVERIFY2(relay.waitForLine(line("listening on", address, port)), relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")), noService);

    LocalService service(kind, *m_network);
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, service.port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + service.answerTo("/?HOST_INFO"));

    // The game restarts at once on a new port; the phone keeps its URL.
    service.end(ending);
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, service.port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + service.answerTo("/?HOST_INFO"));

    // Between two games the port stays the relay's, and answers 503 once the
    // relay has seen the service go.
    const QByteArray lost = "service lost: " + service.name().toUtf8();
    const qsizetype lostBefore = relay.lines().count(lost);
    service.end(ending);
    QVERIFY2(relay.waitFor([&] { return relay.lines().count(lost) > lostBefore; }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/")), noService);
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/avatar")), noService);
    QTcpServer taker;
    QVERIFY(!taker.listen(QHostAddress(address), port));

    // Back (the game under a new name) on a new port.
    if (kind == Kind::Game)
        service.rename();
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, service.port()); }),
             relay.transcript());
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/")), "200 " + service.answerTo("/"));
    QCOMPARE(answerFromPeer(address, port, QStringLiteral("/?HOST_INFO")),
             "200 " + service.answerTo("/?HOST_INFO"));

    const QByteArray transcript = relay.transcript();
    QVERIFY2(!transcript.contains("stopped listening"), transcript.constData());
    // Standard output is no terminal here, so --qr draws nothing.
    QVERIFY2(!transcript.contains("\x1b["), transcript.constData());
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

namespace {

const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));

struct HeardPacket
{
    DnsMessage message;
    QHostAddress sender;
    QHostAddress destination;
};

// What socket hears within ms that our parser reads.
QList<HeardPacket> heardWithin(QUdpSocket &socket, int ms)
{
    QList<HeardPacket> heard;
    QElapsedTimer clock;
    clock.start();
    do {
        QTest::qWait(20);
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram();
            if (const std::optional<DnsMessage> message = parseDnsMessage(datagram.data()))
                heard.append({*message, datagram.senderAddress(), datagram.destinationAddress()});
        }
    } while (clock.elapsed() < ms);
    return heard;
}

// A socket on UDP 5353 of the namespace space, joined on interface, with
// multicast loopback on: it hears what any socket there would.
std::unique_ptr<QUdpSocket> mdnsSocketIn(const QString &space, const QString &interface,
                                         const QString &back)
{
    if (enterNetworkNamespace(space))
        return nullptr;
    auto socket = std::make_unique<QUdpSocket>();
    const bool bound = socket->bind(QHostAddress::AnyIPv4, 5353,
                                    QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    const QNetworkInterface joined = QNetworkInterface::interfaceFromName(interface);
    if (bound) {
        socket->joinMulticastGroup(mdnsGroup, joined);
        socket->setMulticastInterface(joined);
        socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
    }
    if (enterNetworkNamespace(back) || !bound)
        return nullptr;
    return socket;
}

bool speaksOf(const HeardPacket &heard, const QByteArray &instance)
{
    return std::any_of(heard.message.records.begin(), heard.message.records.end(),
                       [&](const DnsRecord &r) {
                           return (!r.name.isEmpty() && r.name.first() == instance) ||
                                  (!r.target.isEmpty() && r.target.first() == instance);
                       });
}

} // namespace

void RelayEndToEndTest::announcesToTheLan_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("game") << Kind::Game;
}

// A LAN host's QM query for _oscjson._tcp gets our instance, at the relay's
// address and port; the Windows relay (PORTLANTERN_RELAY_UNICAST_ONLY=1)
// answers by unicast and multicasts nothing at all. A listener on the PC,
// loopback on, hears none of it. A game restart under a new name is
// followed, and at the relay's end the asker hears the goodbye.
void RelayEndToEndTest::announcesToTheLan()
{
    QFETCH(Kind, kind);
    const bool unicastOnly = qEnvironmentVariable("PORTLANTERN_RELAY_UNICAST_ONLY") == u"1"_qs;
    const QString address = m_network->address();
    const QHostAddress pc(address);
    auto lan = mdnsSocketIn(m_network->peerNamespaceName(), m_network->peerInterfaceName(),
                            m_network->namespaceName());
    auto onPc = mdnsSocketIn(m_network->namespaceName(), m_network->interfaceName(),
                             m_network->namespaceName());
    QVERIFY(lan && onPc);
    // The control: the PC's listener hears a multicast sent on the PC.
    {
        auto other = mdnsSocketIn(m_network->namespaceName(), m_network->interfaceName(),
                                  m_network->namespaceName());
        QVERIFY(other);
        other->writeDatagram(dnsQuery(1, {{dnsName("control.local"), DnsType::A}}), mdnsGroup,
                             5353);
        QVERIFY(!heardWithin(*onPc, 300).isEmpty());
    }

    LocalService service(kind, *m_network);
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    RelayProcess relay(m_network->busEnvironment(), {QStringLiteral("--announce")});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, service.port())), relay.transcript());
    const auto ours = [&] { return (service.name() + QStringLiteral(" (Portlantern)")).toUtf8(); };
    const auto announcing = [&] {
        const QByteArrayList lines = relay.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const QByteArray &l) {
            return l.startsWith("mDNS: announcing \"" + ours() + "\" as portlantern-") &&
                   l.endsWith(".local at " + address.toUtf8() + " port " +
                              QByteArray::number(service.port()));
        });
    };
    QVERIFY2(relay.waitFor([&] { return announcing() == 1; }), relay.transcript());
    QList<HeardPacket> heard = heardWithin(*lan, 2500); // probes and announcements

    const auto askAndCheck = [&]() -> bool {
        const QByteArray query = dnsQuery(0x77, {{dnsName("_oscjson._tcp.local"), DnsType::PTR}});
        lan->writeDatagram(query, mdnsGroup, 5353);
        const QList<HeardPacket> got = heardWithin(*lan, 800);
        heard += got;
        for (const HeardPacket &h : got) {
            if (!h.message.isResponse() || !h.sender.isEqual(pc) || !speaksOf(h, ours()))
                continue;
            if (h.destination.isEqual(mdnsGroup) == unicastOnly)
                continue;
            bool port = false, a = false;
            for (const DnsRecord &r : h.message.records) {
                port = port || (r.type == DnsType::SRV && r.port == service.port());
                a = a || (r.type == DnsType::A &&
                          QHostAddress(r.address.toHex().toUInt(nullptr, 16)).isEqual(pc));
            }
            if (port && a)
                return true;
        }
        return false;
    };
    QVERIFY2(askAndCheck(), relay.transcript());

    // The game comes back under another name: the new instance is answered.
    const QByteArray before = ours();
    service.end(Ending::Killed);
    service.rename();
    if (const auto error = service.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("listening on", address, service.port())), relay.transcript());
    QVERIFY2(relay.waitFor([&] { return announcing() == 1; }), relay.transcript());
    heard += heardWithin(*lan, 2500);
    QVERIFY2(askAndCheck(), relay.transcript());
    QVERIFY2(relay.hasWritten("mDNS: stopped announcing \"" + before + "\""), relay.transcript());

    QCOMPARE(relay.terminate(), 0);
    heard += heardWithin(*lan, 500);
    // The goodbye: the old instance's records at TTL 0 reach the asker.
    const bool goodbye = std::any_of(heard.begin(), heard.end(), [&](const HeardPacket &h) {
        return h.sender.isEqual(pc) && speaksOf(h, ours()) &&
               std::all_of(h.message.records.begin(), h.message.records.end(),
                           [](const DnsRecord &r) { return r.ttl == 0; });
    });
    QVERIFY(goodbye);
    // Ours: packets from the PC that speak of our instances or host; the
    // game's responder answers the LAN's queries by multicast itself.
    const auto ourMulticast = [&](const HeardPacket &h) {
        const bool ourHost =
            std::any_of(h.message.records.begin(), h.message.records.end(), [](const DnsRecord &r) {
                return !r.name.isEmpty() && r.name.first().startsWith("portlantern-");
            });
        return h.sender.isEqual(pc) && h.destination.isEqual(mdnsGroup) &&
               (speaksOf(h, before) || speaksOf(h, ours()) || ourHost);
    };
    if (unicastOnly)
        QVERIFY(std::none_of(heard.begin(), heard.end(), ourMulticast));
    else
        QVERIFY(std::any_of(heard.begin(), heard.end(), ourMulticast));
    const QList<HeardPacket> onThisComputer = heardWithin(*onPc, 100);
    QVERIFY(std::none_of(onThisComputer.begin(), onThisComputer.end(), [&](const HeardPacket &h) {
        return speaksOf(h, before) || speaksOf(h, ours());
    }));
}

QTEST_GUILESS_MAIN(RelayEndToEndTest)
#include "RelayEndToEndTest.moc"
