// SPDX-License-Identifier: MIT

// How fast a second host of the LAN finds the game through
// `portlantern-relay --announce`, how fast the announcement follows a game
// restart, and what the relay's responder sends. Two network namespaces of
// our own (the PC, with avahi-daemon, and the LAN host, with its own); the
// game's kind of responder (tools/mdns-responder --answer-only, 127.0.0.1)
// on the PC; a raw capture (tcpdump) on the LAN host's interface.
//
// - Find: python-zeroconf's ServiceBrowser (tests/lan/clients), a fresh
//   process each time, started on the LAN host while the relay serves; timed
//   from its start to its having read the game's HOST_INFO through the relay.
// - Restart: the game is killed and starts again on a new port, under the
//   same name or a new one; timed from the relay's "listening on" line for
//   the new port to the first answer on the LAN wire whose SRV names it.
//   The old port's goodbye (a record with TTL 0) is looked for too.
// - Packets: for a while after the restarts, a LAN host asks ten times a
//   second; the answers from the PC on the wire are counted per second, and
//   those that follow no query. On the PC, a socket on UDP 5353 with
//   multicast loopback on counts what it hears of ours during the whole run
//   (and of the others', its positive control).
//
// With --asking, a LAN host asks ten times a second through each restart:
// a design that sends no multicast is measured by its answers.
//
//   lan-discovery-bench PORTLANTERN_RELAY CLIENTS_DIR [--starts N] [--restarts N]
//                       [--asking] [--quick]

#include "discovery/mdns/DnsMessage.h"
#include "lan/PacketCapture.h"
#include "relay/RelayProcess.h"
#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

constexpr quint16 mdnsPort = 5353;
const QString python = QStringLiteral("/usr/bin/python3");

double wallClock()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(std::max(ms, 0), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

struct BenchFailure
{
    QString why;
};

[[noreturn]] void fail(const QString &why)
{
    throw BenchFailure{why};
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const qsizetype at = std::min<qsizetype>(values.size() - 1, qsizetype(p * values.size()));
    return values[at];
}

QString newGameName(int serial)
{
    return QStringLiteral("VRChat-Client-") + QString::number(0xB00000 + serial, 16).toUpper();
}

// Ours: an instance that begins with the game's name and is not the game's.
bool isOurs(const DnsName &name, const QString &game)
{
    if (name.size() < 4)
        return false;
    const QString instance = QString::fromUtf8(name.first());
    return instance.startsWith(game) && instance != game;
}

// The SRV records of ours in a packet: their port and TTL.
QList<DnsRecord> ourServices(const QByteArray &packet, const QString &game)
{
    QList<DnsRecord> found;
    const auto message = parseDnsMessage(packet);
    if (!message || !message->isResponse())
        return found;
    for (const DnsRecord &record : message->records) {
        if (record.type == DnsType::SRV && isOurs(record.name, game))
            found << record;
    }
    return found;
}

bool namesOurs(const QByteArray &packet, const QString &game)
{
    const auto message = parseDnsMessage(packet);
    if (!message)
        return false;
    return std::any_of(message->records.begin(), message->records.end(), [&](const DnsRecord &r) {
        return isOurs(r.name, game) || (r.type == DnsType::PTR && isOurs(r.target, game));
    });
}

struct Options
{
    QString relay, clients;
    int starts = 20;
    int restarts = 20;
    int packetSeconds = 10;
    // A LAN host asks ten times a second through each restart: what a design
    // that sends no multicast (Windows') is measured by, its answers.
    bool asking = false;
};

class Bench
{
public:
    explicit Bench(Options options)
        : m_options(std::move(options))
    {
    }

    bool run();

private:
    void setUp();
    void startRelay();
    QList<double> measureFinds();
    struct RestartResult
    {
        QList<double> delays;
        int missed = 0;
        int goodbyes = 0;
    };
    RestartResult measureRestarts(bool newName);
    void restartGame(bool newName);

    Options m_options;
    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsResponder> m_game;
    QString m_gameName;
    int m_serial = 0;
    QSet<quint16> m_usedPorts;
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<PacketCapture> m_capture;
    // On the PC: UDP 5353, multicast loopback on, as .NET's sockets are.
    QUdpSocket m_here;
    int m_heardOurs = 0, m_heardOthers = 0, m_heardFromLan = 0;
};

void Bench::setUp()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        fail(reason);
    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        fail(*error);
    if (const auto error = m_network->startPeerDaemon())
        fail(*error);
    // Through a router that needs no answer: multicast only takes the route.
    const QString router =
        m_network->address().section(QLatin1Char('.'), 0, 2) + QStringLiteral(".254");
    for (const auto &[space, interface] :
         {std::pair(m_network->namespaceName(), m_network->interfaceName()),
          std::pair(m_network->peerNamespaceName(), m_network->peerInterfaceName())}) {
        if (const auto error =
                m_network->ip({QStringLiteral("-n"), space, QStringLiteral("route"),
                               QStringLiteral("add"), QStringLiteral("default"),
                               QStringLiteral("via"), router, QStringLiteral("dev"), interface}))
            fail(*error);
    }
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        fail(*error);

    if (!m_here.bind(QHostAddress::AnyIPv4, mdnsPort,
                     QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
        fail(QStringLiteral("cannot share UDP 5353 on the PC: ") + m_here.errorString());
    m_here.setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
    const auto interface = QNetworkInterface::interfaceFromName(m_network->interfaceName());
    if (!m_here.joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.251")), interface))
        fail(QStringLiteral("cannot join the mDNS group on the PC: ") + m_here.errorString());
    QObject::connect(&m_here, &QUdpSocket::readyRead, [this] {
        while (m_here.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_here.receiveDatagram();
            // LAN hosts' queries may name our records as known answers:
            // only what this PC sends counts.
            const bool fromHere = datagram.senderAddress().isEqual(
                QHostAddress(m_network->address()), QHostAddress::ConvertV4MappedToIPv4);
            const bool ours = namesOurs(datagram.data(), m_gameName);
            if (fromHere && ours)
                ++m_heardOurs;
            else if (fromHere)
                ++m_heardOthers;
            else if (ours)
                ++m_heardFromLan;
        }
    });

    m_capture =
        std::make_unique<PacketCapture>(m_network->inPeer({}), m_network->peerInterfaceName());
    if (const auto error = m_capture->start())
        fail(*error);
    m_gameName = newGameName(m_serial++);
    m_game = std::make_unique<MdnsResponder>(m_gameName, QString(), false,
                                             MdnsResponder::Kind::AnswerOnly);
    if (const auto error = m_game->start())
        fail(*error);
    startRelay();
}

void Bench::startRelay()
{
    qputenv("PORTLANTERN_RELAY_COMMAND", m_options.relay.toLocal8Bit());
    m_relay = std::make_unique<RelayProcess>(
        m_network->busEnvironment(),
        QStringList{QStringLiteral("--announce"), QStringLiteral("--quiet")});
    const QByteArray listening = "listening on http://" + m_network->address().toUtf8() + ':' +
                                 QByteArray::number(m_game->port()) + '/';
    if (!m_relay->started() || !m_relay->waitForLine(listening))
        fail(QStringLiteral("the relay did not serve the game: ") +
             QString::fromUtf8(m_relay->transcript()));
}

QList<double> Bench::measureFinds()
{
    QList<double> times;
    for (int start = 0; start < m_options.starts; ++start) {
        QElapsedTimer timer;
        timer.start();
        const CommandResult run = runCommand(
            m_network->inPeer({python, QDir(m_options.clients).filePath("zeroconf-client.py"),
                               QStringLiteral("10"), m_network->peerAddress(), m_gameName}),
            m_network->peerBusEnvironment(), 30s);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const QByteArray read = "\"address\": \"" + m_network->address().toUtf8() +
                                "\", \"port\": " + QByteArray::number(m_game->port());
        const bool found = run.succeeded() && run.output.contains(read) &&
                           run.output.contains("\"hostInfoName\": \"" + m_gameName.toUtf8());
        std::fprintf(stderr, "find %d: %.3f s%s\n", start + 1, seconds, found ? "" : " (missed)");
        times << (found ? seconds : 1e9);
        pause(200);
    }
    return times;
}

void Bench::restartGame(bool newName)
{
    m_game->kill();
    pause(500);
    if (newName)
        m_gameName = newGameName(m_serial++);
    // A port never used before: the relay keeps the old ports' records of a
    // name, and a port taken again would look like the old game's.
    m_usedPorts.insert(m_game->port());
    for (int attempt = 0; attempt < 20; ++attempt) {
        m_game = std::make_unique<MdnsResponder>(m_gameName, QString(), false,
                                                 MdnsResponder::Kind::AnswerOnly);
        if (const auto error = m_game->start())
            fail(*error);
        if (!m_usedPorts.contains(m_game->port()))
            return;
    }
    fail(QStringLiteral("the game kept taking ports it had before"));
}

Bench::RestartResult Bench::measureRestarts(bool newName)
{
    RestartResult result;
    const QByteArray pc = m_network->address().toUtf8();
    for (int restart = 0; restart < m_options.restarts; ++restart) {
        const quint16 old = m_game->port();
        const QString oldName = m_gameName;
        QProcess asker;
        if (m_options.asking) {
            const QStringList command = m_network->inPeer(
                {python, QDir(m_options.clients).filePath("query-loop.py"),
                 m_network->peerAddress(), QStringLiteral("150"), QStringLiteral("0.1")});
            endWithTest(asker);
            asker.start(command.first(), command.mid(1));
        }
        const qsizetype mark = m_relay->lines().size();
        restartGame(newName);
        const QByteArray listening =
            "listening on http://" + pc + ':' + QByteArray::number(m_game->port()) + '/';
        if (!m_relay->waitFor([&] { return m_relay->lines().mid(mark).contains(listening); }, 10s))
            fail(QStringLiteral("the relay did not follow the game: ") +
                 QString::fromUtf8(m_relay->transcript()));
        const double listened = wallClock();
        pause(3000);
        std::optional<double> announced;
        bool goodbye = false;
        const QHostAddress from(m_network->address());
        for (const PacketCapture::Datagram &datagram : m_capture->datagrams()) {
            if (datagram.source != from || datagram.sourcePort != mdnsPort ||
                datagram.time < listened - 5)
                continue;
            for (const DnsRecord &srv : ourServices(datagram.payload, m_gameName)) {
                if (srv.port == m_game->port() && srv.ttl > 0 && !announced &&
                    datagram.time >= listened - 1)
                    announced = datagram.time;
            }
            for (const DnsRecord &srv : ourServices(datagram.payload, oldName)) {
                if (srv.port == old && srv.ttl == 0)
                    goodbye = true;
            }
        }
        stopProcess(asker);
        const double delay = announced ? *announced - listened : 1e9;
        std::fprintf(
            stderr, "restart %d (%s): %s%s\n", restart + 1, newName ? "new name" : "same name",
            announced ? qPrintable(QString::number(delay, 'f', 3) + " s") : "not announced",
            goodbye ? ", old port's goodbye seen" : "");
        result.delays << delay;
        result.missed += announced ? 0 : 1;
        result.goodbyes += goodbye ? 1 : 0;
    }
    return result;
}

bool Bench::run()
{
    setUp();
    const double started = wallClock();
    const QList<double> finds = measureFinds();
    const RestartResult same = measureRestarts(false);
    const RestartResult renamed = measureRestarts(true);

    // Packets: once the last announcements are out, a LAN host asks ten
    // times a second for a while.
    pause(3000);
    const double quietFrom = wallClock();
    const CommandResult asking = runCommand(
        m_network->inPeer({python, QDir(m_options.clients).filePath("query-loop.py"),
                           m_network->peerAddress(), QString::number(m_options.packetSeconds * 10),
                           QStringLiteral("0.1")}),
        QProcessEnvironment::systemEnvironment(),
        std::chrono::seconds(m_options.packetSeconds + 30));
    if (!asking.succeeded())
        fail(asking.describe({QStringLiteral("query-loop.py")}));
    pause(1500);
    const double quietTo = wallClock();
    const QList<PacketCapture::Datagram> wire = m_capture->stop();
    const QHostAddress pc(m_network->address()), lan(m_network->peerAddress());
    QMap<qint64, int> answersPerSecond;
    int answers = 0, unasked = 0, queries = 0;
    double lastQuery = -1e9;
    for (const PacketCapture::Datagram &datagram : wire) {
        if (datagram.time < quietFrom || datagram.time > quietTo)
            continue;
        if (datagram.source == lan) {
            const auto message = parseDnsMessage(datagram.payload);
            if (message && !message->isResponse()) {
                lastQuery = datagram.time;
                ++queries;
            }
            continue;
        }
        if (datagram.source != pc || !namesOurs(datagram.payload, m_gameName))
            continue;
        ++answersPerSecond[qint64(datagram.time)];
        if (datagram.time - lastQuery <= 1.0)
            ++answers;
        else
            ++unasked;
    }
    int busiest = 0;
    for (int count : answersPerSecond)
        busiest = std::max(busiest, count);
    const double ended = wallClock();

    std::printf(
        "\nLAN client (python-zeroconf ServiceBrowser, a fresh process each time), from its "
        "start to its having read the game's HOST_INFO through the relay, %d starts\n",
        m_options.starts);
    const qsizetype missedFinds = std::count(finds.begin(), finds.end(), 1e9);
    std::printf("%10s %10s %10s %8s\n", "p50 s", "p95 s", "max s", "missed");
    std::printf("%10.3f %10.3f %10.3f %8lld\n", percentile(finds, 0.5), percentile(finds, 0.95),
                percentile(finds, 1.0), qlonglong(missedFinds));

    std::printf("\ngame killed and started again on a new port, %d times per case%s: from the "
                "relay listening on it to its first answer on the LAN wire\n",
                m_options.restarts,
                m_options.asking ? ", a LAN host asking ten times a second" : "");
    std::printf("%-12s %8s %8s %8s %7s %9s\n", "case", "p50 s", "p95 s", "max s", "missed",
                "goodbyes");
    for (const auto &[name, result] :
         {std::pair("same name", same), std::pair("new name", renamed)}) {
        std::printf("%-12s %8.3f %8.3f %8.3f %7d %9d\n", name, percentile(result.delays, 0.5),
                    percentile(result.delays, 0.95), percentile(result.delays, 1.0), result.missed,
                    result.goodbyes);
    }

    std::printf("\nafter the announcements, %.0f s with a LAN host asking ten times a second "
                "(%d queries on the wire)\n",
                quietTo - quietFrom, queries);
    std::printf("%-40s %8d\n", "our packets on the LAN wire", answers + unasked);
    std::printf("%-40s %8d\n", "  of which within 1 s of a query", answers);
    std::printf("%-40s %8d\n", "  of which no query before", unasked);
    std::printf("%-40s %8d\n", "  most in one second", busiest);
    std::printf("%-40s %8d\n", "heard of ours on the PC, whole run", m_heardOurs);
    std::printf("%-40s %8d\n", "heard of others on the PC (control)", m_heardOthers);
    std::printf("%-40s %8d\n", "LAN hosts' packets naming ours, on the PC", m_heardFromLan);
    std::printf("whole run: %.0f s\n", ended - started);

    const double findP95 = percentile(finds, 0.95);
    const bool met = missedFinds == 0 && findP95 <= 2.0 && same.missed == 0 &&
                     percentile(same.delays, 0.95) <= 1.0 && renamed.missed == 0 &&
                     percentile(renamed.delays, 0.95) <= 2.0 && m_heardOurs == 0 &&
                     m_heardOthers > 0 && unasked == 0;
    std::printf("targets (find p95 <= 2 s; restart p95 <= 1 s, new name <= 1 s plus the probe, "
                "taken as 2 s; nothing of ours heard on the PC, which hears others; no packet "
                "of ours without a query): %s\n",
                met ? "met" : "NOT met");
    return met;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: lan-discovery-bench PORTLANTERN_RELAY CLIENTS_DIR "
                             "[--starts N] [--restarts N] [--quick]\n");
        return 2;
    }
    Options options;
    options.relay = arguments.takeFirst();
    options.clients = arguments.takeFirst();
    while (!arguments.isEmpty()) {
        const QString flag = arguments.takeFirst();
        if (flag == QLatin1String("--quick")) {
            options.starts = 3;
            options.restarts = 2;
            options.packetSeconds = 3;
        } else if (flag == QLatin1String("--asking")) {
            options.asking = true;
        } else if (flag == QLatin1String("--starts") && !arguments.isEmpty()) {
            options.starts = arguments.takeFirst().toInt();
        } else if (flag == QLatin1String("--restarts") && !arguments.isEmpty()) {
            options.restarts = arguments.takeFirst().toInt();
        } else {
            std::fprintf(stderr, "lan-discovery-bench: unknown argument %s\n", qPrintable(flag));
            return 2;
        }
    }
    try {
        Bench bench(options);
        return bench.run() ? 0 : 1;
    } catch (const BenchFailure &failure) {
        std::fprintf(stderr, "lan-discovery-bench: %s\n", qPrintable(failure.why));
        return 1;
    }
}
