// SPDX-License-Identifier: MIT

// The game on a PC, portlantern-relay beside it, and real DNS-SD clients on
// a second host of the LAN: two network namespaces of the test's own (the
// PC, with avahi-daemon, and the LAN host, with an avahi-daemon of its own).
// The game is the kind that answers queries only and names 127.0.0.1
// (tools/mdns-responder --answer-only); its HTTP is loopback-only, its OSC
// input listens on every address. An OSCQuery app on the LAN host, announced
// by its avahi-daemon, is every client's positive control.
//
// What announces the game at the PC's LAN address is a row of the tables:
// nothing (the relay as it starts by default), or avahi-daemon on the PC
// with an address record of its own (the stand-in: it loops its packets back
// to this computer, so it is a control for the LAN side only).

#include "LanOscApp.h"
#include "PacketCapture.h"
#include "discovery/mdns/DnsMessage.h"
#include "relay/RelayProcess.h"

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStandardPaths>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
#include <list>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QString gameName = QStringLiteral("VRChat-Client-A1B2C3");
const QString lanAppName = QStringLiteral("LAN-OSC-App");
constexpr quint16 gameOscInput = 9000;
// How long a client browses: long enough for a client that queries once at
// start and resolves after it, even while a relay under Wine is starting
// beside it (6 s once missed the LAN's own app there).
constexpr int browseSeconds = 10;

enum class Client { OscQuery, Zeroconf, AvahiBrowse };
enum class Announcer {
    None,    // the relay by default
    StandIn, // avahi-daemon on the PC, at its LAN address
    Relay,   // the relay with --announce
};
enum class Side { Pc, Lan };

QString clientScript(const char *file)
{
    return QDir(QStringLiteral(LAN_CLIENTS_DIR)).filePath(QString::fromLatin1(file));
}

// What a client found and read, one JSON object per service.
QList<QJsonObject> jsonLines(const QByteArray &output)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : output.split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            lines << document.object();
    }
    return lines;
}

// The service a client read at address and port, if any.
std::optional<QJsonObject> readAt(const QList<QJsonObject> &lines, const QString &address,
                                  quint16 port)
{
    for (const QJsonObject &line : lines) {
        if (line.value(QLatin1String("address")).toString() == address &&
            line.value(QLatin1String("port")).toInt() == port)
            return line;
    }
    return std::nullopt;
}

// The relay's own records: an instance that begins with the game's name and
// is not the game's, or a host of its own.
bool namesOurs(const QByteArray &packet)
{
    const auto message = parseDnsMessage(packet);
    if (!message)
        return false;
    const auto ours = [](const DnsName &name) {
        const QByteArray first = name.value(0);
        return (first.startsWith(gameName.toUtf8()) && first != gameName.toUtf8()) ||
               first.startsWith("portlantern-");
    };
    return std::any_of(message->records.begin(), message->records.end(),
                       [&](const DnsRecord &r) { return ours(r.name) || ours(r.target); });
}

// The relay under test runs Windows' design (PORTLANTERN_RELAY_SYSTEM=windows,
// as the Wine registration sets it): it sends no multicast at all.
bool windowsRelay()
{
    return qEnvironmentVariable("PORTLANTERN_RELAY_SYSTEM") == QLatin1String("windows");
}

bool readServiceNamed(const QList<QJsonObject> &lines, const QString &name)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QJsonObject &line) {
        return line.value(QLatin1String("hostInfoName")).toString() == name;
    });
}

// One avahi-publish process for as long as this lives.
class AvahiPublish
{
public:
    AvahiPublish(const QProcessEnvironment &environment, const QStringList &arguments)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        endWithTest(m_process);
        m_process.start(QStringLiteral("avahi-publish"), arguments);
    }
    ~AvahiPublish() { stopProcess(m_process); }

    std::optional<QString> waitEstablished()
    {
        QByteArray output;
        if (waitForProcess(
                m_process,
                [&] {
                    output += m_process.readAll();
                    return output.contains("Established under name");
                },
                10s))
            return std::nullopt;
        return QStringLiteral("avahi-publish did not establish: ") + QString::fromLocal8Bit(output);
    }

private:
    QProcess m_process;
};

} // namespace

Q_DECLARE_METATYPE(Client)
Q_DECLARE_METATYPE(Announcer)
Q_DECLARE_METATYPE(Side)

class LanClientsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // A table over clients and what announces the game.
    void lanClientsFindAndReadTheGame_data();
    void lanClientsFindAndReadTheGame();
    // A table over the side of the game finder and what announces the game.
    void gameFinderSendsIntoThisGameOnlyWhenAnnounced_data();
    void gameFinderSendsIntoThisGameOnlyWhenAnnounced();
    // What the LAN host's wire carries from the PC, read by avahi and by the
    // program's own parser.
    void announcementsParse_data();
    void announcementsParse();
    // A socket on the PC with multicast loopback on, as .NET's are, hears
    // nothing of ours; the LAN hears answers (on the Windows design, by
    // unicast only).
    void nothingOfOursIsHeardOnThisComputer();
    // A LAN host's avahi-daemon claims our instance name: before us (we
    // rename, and are soon announced), or after us (we keep it).
    // Several mDNS stacks on one LAN host, sharing its UDP 5353.
    void stacksSharingPort5353AllFindUs_data();
    void stacksSharingPort5353AllFindUs();
    void lanHostClaimsOurName_data();
    void lanHostClaimsOurName();

private:
    // The relay serving the game, and whatever the row announces it with;
    // the error when either does not come up.
    std::optional<QString> serve(Announcer announcer);
    void stopServing();
    QStringList clientCommand(Client client, const QString &seconds) const;
    CommandResult runClient(Client client);
    CommandResult runGameFinder(Side side);

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsResponder> m_game;
    std::unique_ptr<QUdpSocket> m_gameOscInput;
    int m_gameDatagrams = 0;
    std::unique_ptr<LanOscApp> m_lanApp;
    std::unique_ptr<AvahiPublication> m_lanAppPublication;
    std::unique_ptr<RelayProcess> m_relay;
    std::list<AvahiPublish> m_standIn;
    bool m_announced = false;
};

void LanClientsTest::initTestCase()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    for (const char *program : {"node", "npm"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            SKIP_UNLESS_CI(QStringLiteral("%1 is not installed").arg(QLatin1String(program)));
    }
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/python3/dist-packages/zeroconf")))
        SKIP_UNLESS_CI(QStringLiteral("python3-zeroconf is not installed"));
    // npm oscquery, into the build tree once.
    const QString npmDir = QStringLiteral(NPM_CLIENTS_DIR);
    if (!QFileInfo::exists(npmDir + QStringLiteral("/node_modules/oscquery/package.json"))) {
        const CommandResult install =
            runCommand({QStringLiteral("npm"), QStringLiteral("install"),
                        QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
                        QStringLiteral("--prefix"), npmDir, QStringLiteral("oscquery@1.1.1")},
                       QProcessEnvironment::systemEnvironment(), 180s);
        QVERIFY2(install.succeeded(), qPrintable(install.describe({QStringLiteral("npm")})));
    }

    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        QFAIL(qPrintable(*error));
    if (const auto error = m_network->startPeerDaemon())
        QFAIL(qPrintable(*error));
    // Each host has its way to the router, as on a home LAN: clients that
    // send their queries by the default route (npm oscquery's) need it. The
    // router need not answer: multicast only takes the route.
    const QString router =
        m_network->address().section(QLatin1Char('.'), 0, 2) + QStringLiteral(".254");
    for (const auto &[space, interface] :
         {std::pair(m_network->namespaceName(), m_network->interfaceName()),
          std::pair(m_network->peerNamespaceName(), m_network->peerInterfaceName())}) {
        if (const auto error =
                m_network->ip({QStringLiteral("-n"), space, QStringLiteral("route"),
                               QStringLiteral("add"), QStringLiteral("default"),
                               QStringLiteral("via"), router, QStringLiteral("dev"), interface}))
            QFAIL(qPrintable(*error));
    }

    // The app on the LAN host: its sockets are made in that namespace.
    if (const auto error = enterNetworkNamespace(m_network->peerNamespaceName()))
        QFAIL(qPrintable(*error));
    m_lanApp = std::make_unique<LanOscApp>(lanAppName);
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        QFAIL(qPrintable(*error));
    QVERIFY(m_lanApp->listening());
    m_lanAppPublication = m_network->publishFromPeer(lanAppName, oscType, m_lanApp->httpPort());
    if (const auto error = m_lanAppPublication->waitEstablished(10s))
        QFAIL(qPrintable(*error));

    // The game on the PC, from here on the calling thread's namespace.
    m_gameOscInput = std::make_unique<QUdpSocket>();
    QVERIFY(m_gameOscInput->bind(QHostAddress::AnyIPv4, gameOscInput));
    connect(m_gameOscInput.get(), &QUdpSocket::readyRead, this, [this] {
        while (m_gameOscInput->hasPendingDatagrams()) {
            m_gameOscInput->receiveDatagram();
            ++m_gameDatagrams;
        }
    });
    m_game =
        std::make_unique<MdnsResponder>(gameName, QString(), true, MdnsResponder::Kind::AnswerOnly);
    if (const auto error = m_game->start())
        QFAIL(qPrintable(*error));
}

void LanClientsTest::cleanupTestCase()
{
    stopServing();
    m_game.reset();
    m_lanAppPublication.reset();
    m_network.reset();
}

std::optional<QString> LanClientsTest::serve(Announcer announcer)
{
    stopServing();
    const QString address = m_network->address();
    QStringList arguments{QStringLiteral("--quiet")};
    if (announcer == Announcer::Relay)
        arguments << QStringLiteral("--announce");
    m_announced = announcer == Announcer::Relay;
    m_relay = std::make_unique<RelayProcess>(m_network->busEnvironment(), arguments);
    const QByteArray listening =
        "listening on http://" + address.toUtf8() + ':' + QByteArray::number(m_game->port()) + '/';
    if (!m_relay->started() || !m_relay->waitForLine(listening))
        return QStringLiteral("the relay did not serve the game: ") +
               QString::fromUtf8(m_relay->transcript());
    if (announcer == Announcer::Relay && !m_relay->waitFor([this] {
            const QByteArrayList lines = m_relay->lines();
            return std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
                return line.startsWith("mDNS: announcing ");
            });
        }))
        return QStringLiteral("the relay did not announce the game: ") +
               QString::fromUtf8(m_relay->transcript());
    // Its second announcement goes a second after the first, and the same
    // records are not multicast again within a second of it: a client that
    // starts before then and asks only once would miss them.
    if (announcer == Announcer::Relay)
        QTest::qWait(2200);
    if (announcer == Announcer::StandIn) {
        const QString host = QStringLiteral("portlantern-stand-in.local");
        m_standIn.emplace_back(
            m_network->busEnvironment(),
            QStringList{QStringLiteral("-a"), QStringLiteral("-R"), host, address});
        if (auto error = m_standIn.back().waitEstablished())
            return error;
        m_standIn.emplace_back(m_network->busEnvironment(),
                               QStringList{QStringLiteral("-s"), QStringLiteral("-H"), host,
                                           gameName + QStringLiteral("-LAN"), oscType,
                                           QString::number(m_game->port())});
        if (auto error = m_standIn.back().waitEstablished())
            return error;
    }
    return std::nullopt;
}

void LanClientsTest::stopServing()
{
    const bool announced = !m_standIn.empty() || m_announced;
    m_standIn.clear();
    if (m_relay)
        m_relay->terminate();
    m_relay.reset();
    m_announced = false;
    if (!announced)
        return;
    // Until the LAN host's daemon has taken the goodbye, its clients would
    // still find what announced the game (an instance of the game's name
    // and more).
    for (int attempt = 0; attempt < 20; ++attempt) {
        const CommandResult browse =
            runCommand(m_network->inPeer({QStringLiteral("avahi-browse"), QStringLiteral("-t"),
                                          QStringLiteral("-p"), oscType}),
                       m_network->peerBusEnvironment(), 5s);
        const QByteArrayList lines = browse.output.split('\n');
        if (browse.finished && std::none_of(lines.begin(), lines.end(), [](const QByteArray &l) {
                const QByteArray name = l.split(';').value(3);
                return name.startsWith(gameName.toUtf8()) && name != gameName.toUtf8();
            }))
            break;
        QTest::qWait(250);
    }
}

QStringList LanClientsTest::clientCommand(Client client, const QString &seconds) const
{
    const QString python = QStringLiteral("/usr/bin/python3");
    switch (client) {
    case Client::OscQuery:
        return {QStringLiteral("node"), clientScript("oscquery-client.js"),
                QStringLiteral(NPM_CLIENTS_DIR) + QStringLiteral("/node_modules"), seconds};
    case Client::Zeroconf:
        return {python, clientScript("zeroconf-client.py"), seconds, m_network->peerAddress()};
    case Client::AvahiBrowse:
        return {python, clientScript("avahi-client.py"), seconds};
    }
    return {};
}

CommandResult LanClientsTest::runClient(Client client)
{
    // avahi-browse talks to the LAN host's own daemon, on its own bus.
    return runCommand(m_network->inPeer(clientCommand(client, QString::number(browseSeconds))),
                      m_network->peerBusEnvironment(), std::chrono::seconds(browseSeconds + 30));
}

CommandResult LanClientsTest::runGameFinder(Side side)
{
    const bool lan = side == Side::Lan;
    QStringList command{QStringLiteral("/usr/bin/python3"), clientScript("game-finder.py"),
                        lan ? m_network->peerAddress() : m_network->address(),
                        QString::number(browseSeconds - 2)};
    // The game on this PC knows its own instance.
    if (!lan)
        command << gameName;
    return runCommand(lan ? m_network->inPeer(command) : command,
                      QProcessEnvironment::systemEnvironment(),
                      std::chrono::seconds(browseSeconds + 30));
}

void LanClientsTest::lanClientsFindAndReadTheGame_data()
{
    QTest::addColumn<Client>("client");
    QTest::addColumn<Announcer>("announcer");
    const std::pair<const char *, Client> clients[] = {{"npm oscquery", Client::OscQuery},
                                                       {"python-zeroconf", Client::Zeroconf},
                                                       {"avahi-browse -r", Client::AvahiBrowse}};
    for (const auto &[name, client] : clients) {
        QTest::addRow("%s, not announced", name) << client << Announcer::None;
        QTest::addRow("%s, stand-in", name) << client << Announcer::StandIn;
        QTest::addRow("%s, --announce", name) << client << Announcer::Relay;
    }
}

void LanClientsTest::lanClientsFindAndReadTheGame()
{
    QFETCH(Client, client);
    QFETCH(Announcer, announcer);
    if (const auto error = serve(announcer))
        QFAIL(qPrintable(*error));
    // It hears the LAN, and reads an app it finds there. npm oscquery asks
    // once, when it starts: a responder that multicast the answer a moment
    // before (avahi announcing the app) does not send it again so soon, and
    // the client then hears nothing for the whole run, which says nothing
    // of us. Such a run is made again, twice at most.
    CommandResult run;
    QList<QJsonObject> found;
    std::optional<QJsonObject> app;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        run = runClient(client);
        QVERIFY2(run.succeeded(), qPrintable(run.describe({})));
        found = jsonLines(run.output);
        app = readAt(found, m_network->peerAddress(), m_lanApp->httpPort());
        if (app)
            break;
        qInfo("run %d heard nothing of the LAN's own app: %s", attempt, run.output.constData());
    }
    const QString context = QString::fromUtf8(run.output);
    QVERIFY2(app && app->value(QLatin1String("hostInfoName")).toString() == lanAppName &&
                 app->value(QLatin1String("avatar")).toBool(),
             qPrintable(context));

    const auto game = readAt(found, m_network->address(), m_game->port());
    if (announcer == Announcer::None) {
        // The game's own instance names 127.0.0.1, where a LAN host reads
        // nothing of it.
        QVERIFY2(!game && !readServiceNamed(found, gameName), qPrintable(context));
        return;
    }
    QVERIFY2(game, qPrintable(context));
    QCOMPARE(game->value(QLatin1String("hostInfoName")).toString(), gameName);
    QCOMPARE(game->value(QLatin1String("oscPort")).toInt(), int(gameOscInput));
    QVERIFY(game->value(QLatin1String("avatar")).toBool());
    // Under a name the clients' filters pick, and not the game's own.
    if (const QString name = game->value(QLatin1String("name")).toString(); !name.isEmpty()) {
        QVERIFY2(name.startsWith(QLatin1String("VRChat-Client-")), qPrintable(name));
        QVERIFY2(name != gameName, qPrintable(name));
    }
}

void LanClientsTest::gameFinderSendsIntoThisGameOnlyWhenAnnounced_data()
{
    QTest::addColumn<Side>("side");
    QTest::addColumn<Announcer>("announcer");
    QTest::addColumn<bool>("sendsIntoTheGame");
    QTest::newRow("PC, not announced") << Side::Pc << Announcer::None << false;
    QTest::newRow("LAN, not announced") << Side::Lan << Announcer::None << false;
    // Any announcement of the game's tree that a game on the LAN reads, it
    // takes for an app's: the hazard that keeps announcing off by default.
    QTest::newRow("LAN, stand-in") << Side::Lan << Announcer::StandIn << true;
    QTest::newRow("PC, --announce") << Side::Pc << Announcer::Relay << false;
    QTest::newRow("LAN, --announce") << Side::Lan << Announcer::Relay << true;
}

void LanClientsTest::gameFinderSendsIntoThisGameOnlyWhenAnnounced()
{
    QFETCH(Side, side);
    QFETCH(Announcer, announcer);
    QFETCH(bool, sendsIntoTheGame);
    // The finder shares the LAN host's 5353 with its avahi-daemon, and a
    // unicast answer reaches only one of them: which, depends on the order
    // they bound in, so the hazard shows only by chance there.
    if (side == Side::Lan && announcer == Announcer::Relay && windowsRelay())
        QSKIP("Windows' design answers by unicast, which reaches one of the sockets on 5353");
    if (const auto error = serve(announcer))
        QFAIL(qPrintable(*error));
    const int gameBefore = m_gameDatagrams;
    const int appBefore = m_lanApp->datagrams();
    const CommandResult run = runGameFinder(side);
    QVERIFY2(run.succeeded(), qPrintable(run.describe({})));
    const QString context = QString::fromUtf8(run.output);
    const QList<QJsonObject> kept = jsonLines(run.output);

    // It finds the app on the LAN, and its output reaches it.
    const QString appInput =
        m_network->peerAddress() + QLatin1Char(':') + QString::number(m_lanApp->oscPort());
    QVERIFY2(std::any_of(kept.begin(), kept.end(),
                         [&](const QJsonObject &line) {
                             return line.value(QLatin1String("sentTo")).toString() == appInput;
                         }),
             qPrintable(context));
    QVERIFY2(QTest::qWaitFor([&] { return m_lanApp->datagrams() > appBefore; }, 2000),
             qPrintable(context));

    // Time for a datagram already sent to this PC's game to arrive.
    QTest::qWait(300);
    QCOMPARE(m_gameDatagrams > gameBefore, sendsIntoTheGame);
}

void LanClientsTest::announcementsParse_data()
{
    QTest::addColumn<Announcer>("announcer");
    QTest::newRow("stand-in") << Announcer::StandIn;
    QTest::newRow("--announce") << Announcer::Relay;
}

void LanClientsTest::announcementsParse()
{
    QFETCH(Announcer, announcer);
    if (QStandardPaths::findExecutable(QStringLiteral("tcpdump")).isEmpty())
        SKIP_UNLESS_CI(QStringLiteral("tcpdump is not installed"));
    PacketCapture capture(m_network->inPeer({}), m_network->peerInterfaceName());
    if (const auto error = capture.start())
        QFAIL(qPrintable(*error));
    if (const auto error = serve(announcer))
        QFAIL(qPrintable(*error));
    const CommandResult run = runClient(Client::AvahiBrowse);
    QVERIFY2(run.succeeded(), qPrintable(run.describe({})));
    const auto game = readAt(jsonLines(run.output), m_network->address(), m_game->port());
    QVERIFY2(game, run.output.constData());
    const QList<PacketCapture::Datagram> datagrams = capture.stop();

    // Every answer from the PC's address reads; one of them names the
    // instance avahi resolved, at the game's port.
    const QHostAddress pc(m_network->address());
    const DnsName instance = DnsName{game->value(QLatin1String("name")).toString().toUtf8()} +
                             dnsName("_oscjson._tcp.local");
    int answers = 0;
    bool named = false;
    const QString seeds = qEnvironmentVariable("PORTLANTERN_SEED_DIR");
    for (const PacketCapture::Datagram &datagram : datagrams) {
        if (datagram.source != pc || datagram.sourcePort != 5353)
            continue;
        const auto message = parseDnsMessage(datagram.payload);
        QVERIFY2(message, datagram.payload.toHex().constData());
        if (!message->isResponse())
            continue;
        if (!seeds.isEmpty()) {
            QFile seed(QDir(seeds).filePath(QStringLiteral("captured-%1").arg(answers)));
            // The fuzzer's three steering bytes, then the packet.
            if (seed.open(QIODevice::WriteOnly))
                seed.write(QByteArray(3, '\0') + datagram.payload);
        }
        ++answers;
        named = named || std::any_of(message->records.begin(), message->records.end(),
                                     [&](const DnsRecord &record) {
                                         return record.type == DnsType::SRV &&
                                                sameDnsName(record.name, instance) &&
                                                record.port == m_game->port();
                                     });
    }
    QVERIFY2(answers > 0, qPrintable(QString::number(datagrams.size())));
    QVERIFY(named);
}

void LanClientsTest::nothingOfOursIsHeardOnThisComputer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("tcpdump")).isEmpty())
        SKIP_UNLESS_CI(QStringLiteral("tcpdump is not installed"));
    QUdpSocket here;
    QVERIFY2(here.bind(QHostAddress::AnyIPv4, 5353,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint),
             qPrintable(here.errorString()));
    here.setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
    QVERIFY(
        here.joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.251")),
                                QNetworkInterface::interfaceFromName(m_network->interfaceName())));
    // Sent from this PC; LAN hosts' packets may name our records too (their
    // queries' known answers), and are counted apart.
    int heardOurs = 0, heardControl = 0, heardFromLan = 0;
    const QHostAddress pc(m_network->address());
    connect(&here, &QUdpSocket::readyRead, this, [&] {
        while (here.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = here.receiveDatagram();
            const bool fromHere =
                datagram.senderAddress().isEqual(pc, QHostAddress::ConvertV4MappedToIPv4);
            const bool ours = namesOurs(datagram.data());
            heardOurs += fromHere && ours ? 1 : 0;
            heardFromLan += !fromHere && ours ? 1 : 0;
            heardControl += fromHere && datagram.data().contains("PC-OSC-App") ? 1 : 0;
        }
    });
    PacketCapture capture(m_network->inPeer({}), m_network->peerInterfaceName());
    if (const auto error = capture.start())
        QFAIL(qPrintable(*error));

    if (const auto error = serve(Announcer::Relay))
        QFAIL(qPrintable(*error));
    // Another sender on this PC, heard: avahi-daemon announcing an app.
    auto control = m_network->publish(QStringLiteral("PC-OSC-App"), oscType, 9);
    if (const auto error = control->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    // The LAN asks, and a client there finds us.
    const CommandResult asking = runCommand(
        m_network->inPeer({QStringLiteral("/usr/bin/python3"), clientScript("query-loop.py"),
                           m_network->peerAddress(), QStringLiteral("20"), QStringLiteral("0.1")}),
        QProcessEnvironment::systemEnvironment(), 30s);
    QVERIFY2(asking.succeeded(), qPrintable(asking.describe({})));
    const CommandResult run = runClient(Client::Zeroconf);
    QVERIFY2(run.succeeded(), qPrintable(run.describe({})));
    QVERIFY2(readAt(jsonLines(run.output), m_network->address(), m_game->port()),
             run.output.constData());
    QTest::qWait(500);
    const QList<PacketCapture::Datagram> wire = capture.stop();

    const QHostAddress group(QStringLiteral("224.0.0.251"));
    int multicast = 0, unicast = 0;
    for (const PacketCapture::Datagram &datagram : wire) {
        if (datagram.source != pc || !namesOurs(datagram.payload))
            continue;
        if (datagram.destination == group)
            ++multicast;
        else if (datagram.destination == QHostAddress(m_network->peerAddress()))
            ++unicast;
    }
    const QString counts = QStringLiteral("on the LAN: %1 multicast, %2 unicast; heard here from "
                                          "this PC: %3 of ours, %4 of the control; from the LAN "
                                          "naming ours: %5")
                               .arg(multicast)
                               .arg(unicast)
                               .arg(heardOurs)
                               .arg(heardControl)
                               .arg(heardFromLan);
    qInfo("%s", qPrintable(counts));
    QVERIFY2(heardControl > 0, qPrintable(counts));
    QVERIFY2(heardOurs == 0, qPrintable(counts));
    if (windowsRelay()) {
        QVERIFY2(multicast == 0 && unicast > 0, qPrintable(counts));
    } else {
        QVERIFY2(multicast > 0, qPrintable(counts));
    }
}

void LanClientsTest::lanHostClaimsOurName_data()
{
    QTest::addColumn<bool>("claimedFirst");
    // Windows' design sends no multicast, so it cannot probe: a name taken
    // before it starts goes unnoticed there, and that row is the Linux
    // design's alone.
    if (!windowsRelay())
        QTest::newRow("claimed before the relay starts") << true;
    QTest::newRow("claimed while the relay announces") << false;
}

void LanClientsTest::lanHostClaimsOurName()
{
    QFETCH(bool, claimedFirst);
    const QString ours = gameName + QStringLiteral(" (Portlantern)");
    std::unique_ptr<AvahiPublication> claim;
    const auto makeClaim = [&] {
        claim = m_network->publishFromPeer(ours, oscType, m_lanApp->httpPort());
        return claim->waitEstablished(10s);
    };
    if (claimedFirst) {
        // No relay of an earlier test may still hold the name: the LAN
        // host's daemon would take another instead.
        stopServing();
        if (const auto error = makeClaim())
            QFAIL(qPrintable(*error));
        // Held by the LAN host under our name itself, not one its daemon chose.
        QCOMPARE(claim->establishedName(), ours);
    }
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (const auto error = serve(Announcer::Relay))
        QFAIL(qPrintable(*error));
    const qint64 announcedAfter = sinceStart.elapsed();
    if (!claimedFirst) {
        if (const auto error = makeClaim())
            QFAIL(qPrintable(*error));
    }

    const QString expected = claimedFirst ? ours + QStringLiteral(" (2)") : ours;
    if (claimedFirst) {
        const QByteArray renamed = "mDNS: \"" + ours.toUtf8() +
                                   "._oscjson._tcp.local\" is taken on the LAN; renamed \"" +
                                   expected.toUtf8() + "._oscjson._tcp.local\"";
        QVERIFY2(m_relay->hasWritten(renamed), m_relay->transcript().constData());
        // Probed, renamed and probed again: not held for long.
        QVERIFY2(announcedAfter < 10000, qPrintable(QString::number(announcedAfter)));
    }
    const CommandResult run = runClient(Client::AvahiBrowse);
    QVERIFY2(run.succeeded(), qPrintable(run.describe({})));
    const QList<QJsonObject> found = jsonLines(run.output);
    const auto game = readAt(found, m_network->address(), m_game->port());
    QVERIFY2(game, run.output.constData());
    QCOMPARE(game->value(QLatin1String("name")).toString(), expected);
    QCOMPARE(game->value(QLatin1String("hostInfoName")).toString(), gameName);
    // The LAN host's service is there too: under the name it claimed first,
    // or renamed by its daemon when it came second.
    QVERIFY2(std::any_of(found.begin(), found.end(),
                         [&](const QJsonObject &line) {
                             const QString name = line.value(QLatin1String("name")).toString();
                             return line.value(QLatin1String("address")).toString() ==
                                        m_network->peerAddress() &&
                                    (claimedFirst ? name == ours
                                                  : name.startsWith(ours) && name != ours);
                         }),
             run.output.constData());
    claim.reset();
}

void LanClientsTest::stacksSharingPort5353AllFindUs_data()
{
    QTest::addColumn<Client>("held");
    QTest::addColumn<Client>("later");
    // Windows' design answers by unicast, which reaches one socket of those
    // on the asker's 5353: measured under Wine, the client that bound first
    // finds us and the later one does not (zeroconf, then avahi-browse or
    // npm oscquery); so these rows are the Linux design's alone.
    QTest::newRow("zeroconf running, then avahi-browse") << Client::Zeroconf << Client::AvahiBrowse;
    QTest::newRow("zeroconf running, then npm oscquery") << Client::Zeroconf << Client::OscQuery;
    QTest::newRow("npm oscquery running, then zeroconf") << Client::OscQuery << Client::Zeroconf;
}

void LanClientsTest::stacksSharingPort5353AllFindUs()
{
    if (windowsRelay())
        QSKIP("Windows' design answers by unicast, which reaches one of the sockets on 5353");
    QFETCH(Client, held);
    QFETCH(Client, later);
    if (const auto error = serve(Announcer::Relay))
        QFAIL(qPrintable(*error));
    // The first client keeps browsing (and its socket on 5353) while the
    // second starts and browses beside it, as two apps on one phone do.
    const QStringList first =
        m_network->inPeer(clientCommand(held, QString::number(browseSeconds + 6)));
    QProcess running;
    endWithTest(running);
    running.setProcessEnvironment(m_network->peerBusEnvironment());
    running.start(first.first(), first.mid(1));
    QTest::qWait(3000);
    const CommandResult second = runClient(later);
    QVERIFY2(second.succeeded(), qPrintable(second.describe({})));
    // Until it ends by itself, the event loop running for the relay.
    waitForProcess(
        running, [] { return false; }, 20s);
    const QByteArray firstOutput = running.readAllStandardOutput();
    QVERIFY2(readAt(jsonLines(firstOutput), m_network->address(), m_game->port()),
             firstOutput.constData());
    QVERIFY2(readAt(jsonLines(second.output), m_network->address(), m_game->port()),
             second.output.constData());
}

QTEST_GUILESS_MAIN(LanClientsTest)
#include "LanClientsTest.moc"
