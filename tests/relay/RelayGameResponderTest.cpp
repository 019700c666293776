// SPDX-License-Identifier: MIT

// portlantern-relay against a responder of the game's own kind, as a user on
// the network meets it: the game never announces and only answers queries,
// serves on 127.0.0.1 only, is killed or ends cleanly and comes back on a
// new port. The relay runs in a network namespace of the test's own (beside
// avahi-daemon), curl in the peer namespace (the "phone") reads the game
// through it. PORTLANTERN_RELAY_COMMAND can name another build's relay, such
// as the Windows one run under Wine (tests/windows/wine-relay).

#include "RelayProcess.h"

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

using Kind = MdnsResponder::Kind;

QString newGameName()
{
    static int serial = 0xA10000;
    return QStringLiteral("VRChat-Client-") + QString::number(serial++, 16).toUpper();
}

// What tools/mdns-responder serves at / and at /?HOST_INFO.
QByteArray rootNode(quint16 port)
{
    return R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{},"PORT":)" + QByteArray::number(port) + '}';
}

QByteArray hostInfo(const QString &name)
{
    return R"({"NAME":")" + name.toUtf8() + R"(","OSC_PORT":9000,"OSC_TRANSPORT":"UDP"})";
}

QByteArray line(const char *event, const QString &address, quint16 port)
{
    return QByteArray(event) + " http://" + address.toUtf8() + ':' + QByteArray::number(port) + '/';
}

quint16 freePort(const QString &address)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(address)) ? probe.serverPort() : 0;
}

// Starts the game on a port other than avoid, as a restarted game gets one.
std::optional<QString> startElsewhere(MdnsResponder &game, quint16 avoid)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto error = game.start())
            return error;
        if (game.port() != avoid)
            return std::nullopt;
    }
    return QStringLiteral("the game kept port %1").arg(avoid);
}

// Whether the relay has told that the service it serves is now at port.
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

} // namespace

class RelayGameResponderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesAGameStartedAfterIt();
    void followsTheGameToItsNewPort_data();
    void followsTheGameToItsNewPort();
    void fixedPortOutlivesGameRestarts();

private:
    // The status and the body, "200 {...}", as curl in the peer gets them;
    // "(curl: exit N ...)" when it gets no answer.
    QByteArray answerFromPeer(quint16 port, const QString &target);
    int curlExitFromPeer(quint16 port);

    std::unique_ptr<AvahiNamespace> m_network;
};

void RelayGameResponderTest::initTestCase()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        QFAIL(qPrintable(*error));
    // The relay and the game, started from here, live in the namespace.
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        QFAIL(qPrintable(*error));
}

QByteArray RelayGameResponderTest::answerFromPeer(quint16 port, const QString &target)
{
    const QString url =
        QStringLiteral("http://%1:%2%3").arg(m_network->address()).arg(port).arg(target);
    const CommandResult run = m_network->runInPeer(
        {QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--max-time"),
         QStringLiteral("10"), QStringLiteral("--noproxy"), QStringLiteral("*"),
         QStringLiteral("--write-out"), QStringLiteral("\n%{http_code}"), url});
    if (!run.succeeded())
        return "(" + run.describe({}).toUtf8() + ")";
    const qsizetype split = run.output.lastIndexOf('\n');
    return run.output.mid(split + 1) + ' ' + run.output.left(split);
}

int RelayGameResponderTest::curlExitFromPeer(quint16 port)
{
    const QString url = QStringLiteral("http://%1:%2/").arg(m_network->address()).arg(port);
    return m_network
        ->runInPeer({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--max-time"),
                     QStringLiteral("10"), QStringLiteral("--noproxy"), QStringLiteral("*"), url})
        .exitCode;
}

void RelayGameResponderTest::servesAGameStartedAfterIt()
{
    const QString address = m_network->address();
    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitFor([&] { return browsing(relay); }), relay.transcript());

    const QString name = newGameName();
    MdnsResponder game(name, QString(), false, Kind::AnswerOnly);
    if (const auto error = game.start())
        QFAIL(qPrintable(*error));
    QVERIFY2(relay.waitForLine(line("listening on", address, game.port())), relay.transcript());
    QVERIFY2(relay.hasWritten("service found: " + name.toUtf8() + " on port " +
                              QByteArray::number(game.port())),
             relay.transcript());
    QCOMPARE(answerFromPeer(game.port(), QStringLiteral("/")), "200 " + rootNode(game.port()));
    QCOMPARE(answerFromPeer(game.port(), QStringLiteral("/?HOST_INFO")), "200 " + hostInfo(name));
    QCOMPARE(relay.terminate(), 0);
}

void RelayGameResponderTest::followsTheGameToItsNewPort_data()
{
    QTest::addColumn<bool>("killed");
    QTest::addColumn<bool>("sameName");
    QTest::newRow("killed, new name") << true << false;
    QTest::newRow("killed, same name") << true << true;
    QTest::newRow("clean exit with goodbye, same name") << false << true;
}

void RelayGameResponderTest::followsTheGameToItsNewPort()
{
    QFETCH(bool, killed);
    QFETCH(bool, sameName);
    const QString address = m_network->address();
    QString name = newGameName();
    // The game says goodbye only at a clean exit; a kill sends nothing.
    auto game = std::make_unique<MdnsResponder>(name, QString(), !killed, Kind::AnswerOnly);
    if (const auto error = game->start())
        QFAIL(qPrintable(*error));
    const quint16 first = game->port();
    RelayProcess relay(m_network->busEnvironment(), {});
    QVERIFY(relay.started());
    QVERIFY2(relay.waitForLine(line("listening on", address, first)), relay.transcript());
    QCOMPARE(answerFromPeer(first, QStringLiteral("/")), "200 " + rootNode(first));

    // The game restarts at once on another port.
    if (killed)
        game->kill();
    else
        game->stop();
    if (!sameName) {
        name = newGameName();
        game = std::make_unique<MdnsResponder>(name, QString(), !killed, Kind::AnswerOnly);
    }
    if (const auto error = startElsewhere(*game, first))
        QFAIL(qPrintable(*error));
    const quint16 second = game->port();
    QVERIFY2(relay.waitForLine(line("listening on", address, second)), relay.transcript());
    QVERIFY2(relay.waitForLine(line("stopped listening on", address, first)), relay.transcript());
    QCOMPARE(answerFromPeer(second, QStringLiteral("/")), "200 " + rootNode(second));
    QCOMPARE(answerFromPeer(second, QStringLiteral("/?HOST_INFO")), "200 " + hostInfo(name));
    QCOMPARE(curlExitFromPeer(first), curlRefused);
    QCOMPARE(relay.terminate(), 0);
}

void RelayGameResponderTest::fixedPortOutlivesGameRestarts()
{
    const QString address = m_network->address();
    const quint16 port = freePort(address);
    QVERIFY(port != 0);
    RelayProcess relay(m_network->busEnvironment(),
                       {QStringLiteral("--port"), QString::number(port)});
    QVERIFY(relay.started());
    // Bound before any game, so the URL can be handed out at once.
    QVERIFY2(relay.waitForLine(line("listening on", address, port)), relay.transcript());
    QCOMPARE(answerFromPeer(port, QStringLiteral("/?HOST_INFO")), noService);

    const QString firstName = newGameName();
    auto game = std::make_unique<MdnsResponder>(firstName, QString(), false, Kind::AnswerOnly);
    if (const auto error = game->start())
        QFAIL(qPrintable(*error));
    const quint16 first = game->port();
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, first); }), relay.transcript());
    QCOMPARE(answerFromPeer(port, QStringLiteral("/?HOST_INFO")), "200 " + hostInfo(firstName));

    // Killed: once the relay has seen it go, the port answers 503.
    game->kill();
    QVERIFY2(relay.waitForLine("service lost: " + firstName.toUtf8()), relay.transcript());
    QCOMPARE(answerFromPeer(port, QStringLiteral("/")), noService);

    // Back under a new name on a new port; the phone keeps its URL.
    const QString secondName = newGameName();
    game = std::make_unique<MdnsResponder>(secondName, QString(), false, Kind::AnswerOnly);
    if (const auto error = startElsewhere(*game, first))
        QFAIL(qPrintable(*error));
    const quint16 second = game->port();
    QVERIFY2(relay.waitFor([&] { return toldServiceAt(relay, second); }), relay.transcript());
    QCOMPARE(answerFromPeer(port, QStringLiteral("/")), "200 " + rootNode(second));
    QCOMPARE(answerFromPeer(port, QStringLiteral("/?HOST_INFO")), "200 " + hostInfo(secondName));

    const QByteArray transcript = relay.transcript();
    QVERIFY2(!transcript.contains("stopped listening"), transcript.constData());
    QCOMPARE(relay.terminate(), 0);
}

QTEST_GUILESS_MAIN(RelayGameResponderTest)
#include "RelayGameResponderTest.moc"
