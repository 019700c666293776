// SPDX-License-Identifier: MIT

// How fast portlantern-relay follows a game that restarts on a new port, and
// how many mDNS queries it sends meanwhile. A real avahi-daemon runs in a
// network namespace of our own; beside it an OSCQuery service with a
// responder of its own (tools/mdns-responder) ends and starts again on a new
// port, while a client polls the relay every 100 ms on the port it listens on.
//
// - The announcing responder, ended with a goodbye or without one: timed
//   from its first announcement to the relay listening on the new port.
// - The game's own kind (--answer-only: it never announces, only answers):
//   timed from its "ready" line (5353 bound and joined; it serves HTTP from
//   before) to the relay listening. Started N s after a relay of its own
//   that ran without a service (N: 3, 7, 15, 31 below --late-start, then
//   --late-start, each with a fraction of a second more, spread over the
//   relay's one-second round); killed, under a new name or the same one;
//   ended cleanly, with a goodbye, under the same name.
//
// Between an end and the new start: --gap and a fraction of a second more,
// spread over the restarts, so that the starts meet the relay's
// once-a-second round of queries at every moment of it.
//
// Queries are counted on UDP 5353 in the relay's namespace, which hears the
// copies looped back, and in the peer namespace, which hears what left the
// computer: with no service (the whole seconds of the late starts' waits),
// and for 30 s with the game served and with the announcing responder served.
//
//   restart-bench PORTLANTERN_RELAY [--restarts N] [--gap MS] [--late-start S]

#include "discovery/mdns/DnsMessage.h"
#include "support/AvahiNamespace.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

namespace {

constexpr quint16 mdnsPort = 5353;
// How long a steady state is watched for the queries sent in it.
constexpr int quietWindowMs = 30000;
// A game started this long after the relay or later is served within 2 s.
constexpr int longWaitSeconds = 60;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(std::max(ms, 0), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Ends the run, the namespaces removed on the way out.
struct BenchFailure
{
    QString why;
};

[[noreturn]] void fail(const QString &why)
{
    throw BenchFailure{why};
}

// The relay, with the time each of its lines was read.
class Relay
{
public:
    Relay(const QString &program, const QString &address, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_reading = QObject::connect(&m_process, &QProcess::readyRead, [this] {
            m_pending += m_process.readAll();
            qsizetype end;
            while ((end = m_pending.indexOf('\n')) >= 0) {
                lines.append({now(), m_pending.left(end)});
                m_pending.remove(0, end + 1);
            }
        });
        startedAt = now();
        m_process.start(program, {QStringLiteral("--address"), address, QStringLiteral("--quiet")});
    }
    ~Relay()
    {
        // Its last output is not read: the reader's buffer goes before the process.
        QObject::disconnect(m_reading);
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    // When a line starting with text came after since, or nothing.
    std::optional<double> lineAfter(const QByteArray &text, double since) const
    {
        for (const auto &[at, line] : lines) {
            if (at >= since && line.startsWith(text))
                return at;
        }
        return std::nullopt;
    }

    double startedAt = 0;
    QList<std::pair<double, QByteArray>> lines;

private:
    QProcess m_process;
    QByteArray m_pending;
    QMetaObject::Connection m_reading;
};

// A phone that polls the relay every 100 ms at the port it listens on.
class Poller
{
public:
    struct Answer
    {
        double at;
        int status; // 0: no connection, -1: no HTTP answer
    };

    Poller(QString address)
        : m_address(std::move(address))
    {
        m_timer.setInterval(100);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    // The polls still out go with it, their callbacks first, which point here.
    ~Poller()
    {
        for (QTcpSocket *socket : m_polls.findChildren<QTcpSocket *>()) {
            socket->disconnect();
            delete socket;
        }
    }
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    // 0: no polls.
    void setPort(quint16 port) { m_port = port; }
    QList<Answer> answers;

private:
    void poll()
    {
        if (m_port == 0)
            return;
        auto *socket = new QTcpSocket(&m_polls);
        const double started = now();
        auto buffer = std::make_shared<QByteArray>();
        auto finish = [this, socket, started, buffer](int status) {
            if (socket->property("done").toBool())
                return;
            socket->setProperty("done", true);
            answers.append({started, status});
            socket->deleteLater();
        };
        QObject::connect(socket, &QTcpSocket::connected, [socket] {
            socket->write("GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, buffer, finish] {
            *buffer += socket->readAll();
            if (buffer->contains("\r\n"))
                finish(buffer->startsWith("HTTP/1.1 ") ? buffer->mid(9, 3).toInt() : -1);
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, [socket, buffer, finish] {
            finish(socket->state() == QAbstractSocket::ConnectedState || !buffer->isEmpty() ? -1
                                                                                            : 0);
        });
        QTimer::singleShot(5000, socket, [finish] { finish(-1); });
        socket->connectToHost(m_address, m_port);
    }

    QString m_address;
    quint16 m_port = 0;
    QTimer m_timer;
    // The polls under way go with the poller, and their answers and time
    // limits with them; last, so that they go first.
    QObject m_polls;
};

// Hears UDP 5353 beside the responders, never sending: the time of each
// query from the relay (from its ephemeral port, at its address), and how
// many packets came at all, so that a count of 0 can be told from deafness.
class MdnsEar
{
public:
    // Binds in the calling thread's namespace and joins the group on interface.
    std::optional<QString> open(const QString &interface, const QHostAddress &relayAddress)
    {
        m_relayAddress = relayAddress;
        if (!m_socket.bind(QHostAddress::AnyIPv4, mdnsPort,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            return QStringLiteral("cannot share UDP 5353: ") + m_socket.errorString();
        const QNetworkInterface joined = QNetworkInterface::interfaceFromName(interface);
        if (!joined.isValid() ||
            !m_socket.joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.251")), joined))
            return QStringLiteral("cannot join 224.0.0.251 on ") + interface;
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { read(); });
        return std::nullopt;
    }
    QList<double> queriesBetween(double from, double to) const
    {
        QList<double> heard;
        std::copy_if(m_queries.begin(), m_queries.end(), std::back_inserter(heard),
                     [&](double at) { return at >= from && at < to; });
        return heard;
    }
    qsizetype queries() const { return m_queries.size(); }
    qsizetype packets() const { return m_packets; }

private:
    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram();
            if (!datagram.isValid())
                return;
            ++m_packets;
            const std::optional<DnsMessage> message = parseDnsMessage(datagram.data());
            if (message && !message->isResponse() && datagram.senderPort() != mdnsPort &&
                datagram.senderAddress().isEqual(m_relayAddress))
                m_queries.append(now());
        }
    }

    QUdpSocket m_socket;
    QHostAddress m_relayAddress;
    QList<double> m_queries;
    qsizetype m_packets = 0;
};

struct CaseResult
{
    QString name;
    QList<double> follow;      // start to listening, seconds; negative: not within the wait
    QList<double> drops;       // first error answer to "service lost", seconds
    int errors = 0;            // answers other than 200 while polling through the moves
    int refused = 0;           // polls that found no listener
    int errorsAfterListen = 0; // errors from requests sent once the new port was listened on
    int requests = 0;
};

// A time span in one state, for the query counts.
struct Span
{
    QString state;
    double from, to;
};

// How the service ends and comes back in one case.
struct RestartCase
{
    QString name;
    MdnsResponder::Kind kind;
    bool goodbye;  // made with --goodbye (said at a clean exit only)
    bool kill;     // SIGKILL, else SIGTERM
    bool sameName; // the new start keeps the name
};

double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.isEmpty())
        return 0;
    const qsizetype index =
        std::min(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5));
    return values.at(index);
}

// Everything the phone got from index from on, added up into result.
std::optional<double> tally(CaseResult &result, const QList<Poller::Answer> &answers,
                            qsizetype from, std::optional<double> listening)
{
    std::optional<double> firstError;
    for (qsizetype i = from; i < answers.size(); ++i) {
        const Poller::Answer &answer = answers.at(i);
        ++result.requests;
        if (answer.status == 0) {
            ++result.refused;
            continue;
        }
        if (answer.status == 200)
            continue;
        ++result.errors;
        if (!firstError)
            firstError = answer.at;
        if (listening && answer.at >= *listening)
            ++result.errorsAfterListen;
    }
    return firstError;
}

class Bench
{
public:
    Bench(QString relayProgram, AvahiNamespace &network)
        : m_relayProgram(std::move(relayProgram))
        , m_network(network)
        , m_urlPrefix("http://" + network.address().toUtf8() + ':')
    {
    }

    int restarts = 20;
    int gapMs = 1000; // between the quit and the new start, as a game takes to restart
    QList<CaseResult> results;
    QList<Span> spans;
    QList<std::pair<double, double>> lateStarts; // seconds after the relay, start to listening

    // The relay names where it listens by URL: "listening on http://A:P/".
    std::optional<double> listeningOn(const Relay &relay, quint16 port, double since) const
    {
        return relay.lineAfter("listening on " + m_urlPrefix + QByteArray::number(port) + '/',
                               since);
    }

    std::optional<double> waitListening(const Relay &relay, quint16 port, double since,
                                        int ms) const
    {
        QElapsedTimer wait;
        wait.start();
        std::optional<double> listening;
        while (!(listening = listeningOn(relay, port, since)) && wait.elapsed() < ms)
            pause(5);
        return listening;
    }

    std::unique_ptr<MdnsResponder> responder(const RestartCase &c, const QString &name) const
    {
        const bool answerOnly = c.kind == MdnsResponder::Kind::AnswerOnly;
        // The game's A record is 127.0.0.1; the announcing kind's is the address it announces on.
        return std::make_unique<MdnsResponder>(name, answerOnly ? QString() : m_network.address(),
                                               c.goodbye, c.kind);
    }

    static double startOf(const MdnsResponder &service)
    {
        return service.kind() == MdnsResponder::Kind::AnswerOnly ? service.readyAt()
                                                                 : service.announcedAt();
    }

    static QString newGameName()
    {
        static int serial = 0xB00000;
        return QStringLiteral("VRChat-Client-") + QString::number(serial++, 16).toUpper();
    }

    // Starts on a port other than avoid, as a restarted game gets.
    static void startElsewhere(MdnsResponder &service, quint16 avoid)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (const auto error = service.start())
                fail(*error);
            if (service.port() != avoid)
                return;
        }
        fail(QStringLiteral("the responder kept port %1").arg(avoid));
    }

    // One relay; the service ends and starts again restarts times. When
    // servedState is given, the first service is watched that long for queries.
    void restartCase(const RestartCase &c, const QString &servedState)
    {
        CaseResult result;
        result.name = c.name;
        Relay relay(m_relayProgram, m_network.address(), m_network.busEnvironment());
        std::unique_ptr<MdnsResponder> service = responder(c, newGameName());
        if (const auto error = service->start())
            fail(*error);
        const auto first = waitListening(relay, service->port(), 0, 20000);
        if (!first)
            fail(QStringLiteral("the relay never listened on the first port (%1)").arg(c.name));
        Poller phone(m_network.address());
        phone.setPort(service->port());
        if (!servedState.isEmpty()) {
            // Counted from the first listening on, for the time planned.
            pause(int(std::ceil((*first - now()) * 1000)) + quietWindowMs);
            spans.append({servedState, *first, *first + quietWindowMs / 1000.0});
        } else {
            pause(500);
        }
        for (int restart = 0; restart < restarts; ++restart) {
            const qsizetype answersBefore = phone.answers.size();
            const quint16 oldPort = service->port();
            const double stopped = now();
            if (c.kill)
                service->kill();
            else
                service->stop();
            // A fraction of a second more, spread over the restarts: with one gap
            // every start would meet the relay's once-a-second round at the same moment.
            pause(gapMs + int(1000 * (double(restart) + 0.5) / double(restarts)));
            if (!c.sameName)
                service = responder(c, newGameName());
            startElsewhere(*service, oldPort);
            const auto listening = waitListening(relay, service->port(), stopped, 10000);
            result.follow.append(listening ? *listening - startOf(*service) : -1);
            if (listening)
                phone.setPort(service->port());
            pause(700); // the client polls on at the new port
            const auto firstError = tally(result, phone.answers, answersBefore, listening);
            if ((c.kill || !c.goodbye) && firstError) {
                if (const auto lost = relay.lineAfter("service lost", *firstError))
                    result.drops.append(*lost - *firstError);
            }
            std::fprintf(stderr, "%s, restart %d: %.3f s\n", qPrintable(c.name), restart + 1,
                         result.follow.last());
        }
        phone.setPort(0);
        service->stop();
        results.append(result);
    }

    // The game started after a relay of its own, for each wait. The relay
    // asks once a second, so each wait gets a fraction of a second more, spread
    // over that second: a whole number would start every game at the same
    // moment of the relay's round.
    void lateStartCase(const QList<int> &waits)
    {
        CaseResult result;
        result.name = QStringLiteral("game, started late");
        Poller phone(m_network.address());
        for (qsizetype i = 0; i < waits.size(); ++i) {
            const double seconds = waits.at(i) + (double(i) + 0.5) / double(waits.size());
            Relay relay(m_relayProgram, m_network.address(), m_network.busEnvironment());
            pause(int(std::ceil((relay.startedAt + seconds - now()) * 1000)));
            // Queries are counted over the whole seconds of the wait: a relay that
            // asks at its start and then once a second asks N times in N s, and
            // would seem to ask more often over any other span.
            spans.append(
                {QStringLiteral("no service"), relay.startedAt, relay.startedAt + waits.at(i)});
            RestartCase game{result.name, MdnsResponder::Kind::AnswerOnly, false, false, false};
            std::unique_ptr<MdnsResponder> service = responder(game, newGameName());
            const qsizetype answersBefore = phone.answers.size();
            if (const auto error = service->start())
                fail(*error);
            // Refused until the relay listens, as a phone that knows the port finds.
            phone.setPort(service->port());
            const auto listening = waitListening(relay, service->port(), 0, 10000);
            const double follow = listening ? *listening - service->readyAt() : -1;
            result.follow.append(follow);
            lateStarts.append({seconds, follow});
            pause(700);
            phone.setPort(0);
            tally(result, phone.answers, answersBefore, listening);
            std::fprintf(stderr, "game started %.1f s after the relay: %.3f s\n", seconds, follow);
            service->stop();
        }
        results.append(result);
    }

private:
    QString m_relayProgram;
    AvahiNamespace &m_network;
    QByteArray m_urlPrefix;
};

QList<int> lateWaits(int longest)
{
    QList<int> waits;
    for (const int seconds : {3, 7, 15, 31}) {
        if (seconds < longest)
            waits.append(seconds);
    }
    waits.append(longest);
    return waits;
}

// The whole run in the namespace made for it; the exit status.
int run(const QString &relayProgram, AvahiNamespace &network, double benchStarted, int restarts,
        int gapMs, int lateStart)
{
    const QHostAddress relayAddress(network.address());
    // The peer stands for the LAN: what it hears left the computer.
    MdnsEar lan, here;
    if (const auto error = enterNetworkNamespace(network.peerNamespaceName()))
        fail(*error);
    if (const auto error = lan.open(network.peerInterfaceName(), relayAddress))
        fail(*error);
    if (const auto error = enterNetworkNamespace(network.namespaceName()))
        fail(*error);
    if (const auto error = here.open(network.interfaceName(), relayAddress))
        fail(*error);

    Bench bench(relayProgram, network);
    bench.restarts = restarts;
    bench.gapMs = gapMs;
    using Kind = MdnsResponder::Kind;
    bench.restartCase(
        {QStringLiteral("announcing, no goodbye"), Kind::Announcing, false, false, true},
        QStringLiteral("announcing responder served"));
    pause(1500);
    bench.restartCase({QStringLiteral("announcing, goodbye"), Kind::Announcing, true, false, true},
                      QString());
    pause(1500);
    bench.lateStartCase(lateWaits(lateStart));
    bench.restartCase(
        {QStringLiteral("game, killed, new name"), Kind::AnswerOnly, false, true, false},
        QStringLiteral("game served"));
    pause(1500);
    bench.restartCase(
        {QStringLiteral("game, killed, same name"), Kind::AnswerOnly, false, true, true},
        QString());
    pause(1500);
    bench.restartCase(
        {QStringLiteral("game, clean exit, same name"), Kind::AnswerOnly, true, false, true},
        QString());
    pause(500);
    const double benchEnded = now();

    std::printf("\nthe service restarted on a new port, %d times per case, %d ms and a fraction "
                "of a second (spread over the restarts) between the end and the new start\n",
                restarts, gapMs);
    std::printf("%-27s %8s %8s %8s %7s %9s %7s %8s %11s %11s\n", "case", "p50 s", "p95 s", "max s",
                "missed", "requests", "errors", "refused", "err. after", "drop max s");
    bool met = true;
    for (const CaseResult &result : std::as_const(bench.results)) {
        QList<double> within;
        int missed = 0;
        for (const double t : result.follow) {
            if (t < 0)
                ++missed;
            else
                within.append(t);
        }
        const double p95 = percentile(within, 0.95);
        const double worst = within.isEmpty() ? 0 : *std::max_element(within.begin(), within.end());
        const double dropMax = result.drops.isEmpty()
                                   ? 0
                                   : *std::max_element(result.drops.begin(), result.drops.end());
        std::printf("%-27s %8.3f %8.3f %8.3f %7d %9d %7d %8d %11d %11s\n", qPrintable(result.name),
                    percentile(within, 0.5), p95, worst, missed, result.requests, result.errors,
                    result.refused, result.errorsAfterListen,
                    result.drops.isEmpty() ? "-" : qPrintable(QString::number(dropMax, 'f', 3)));
        met = met && missed == 0 && p95 <= 2.0 && worst <= 5.0 && result.errorsAfterListen == 0 &&
              dropMax <= 2.0;
    }
    QStringList late;
    bool longWaitMeasured = false;
    for (const auto &[seconds, follow] : std::as_const(bench.lateStarts)) {
        late << QStringLiteral("%1 s: %2").arg(seconds, 0, 'f', 1).arg(follow, 0, 'f', 3);
        if (seconds >= longWaitSeconds) {
            longWaitMeasured = true;
            met = met && follow >= 0 && follow <= 2.0;
        }
    }
    std::printf("game, started late: N s after a relay of its own, start to listening: %s\n",
                qPrintable(late.join(QStringLiteral(", "))));

    // Queries per minute in each state, here and on the LAN side.
    std::printf("\nmDNS queries sent by the relay, per minute\n");
    std::printf("%-28s %9s %9s %9s %11s\n", "state", "seconds", "here/min", "LAN/min", "min gap s");
    const auto row = [](const char *state, double seconds, qsizetype here, qsizetype lan,
                        std::optional<double> minGap) {
        const double minutes = seconds / 60;
        const double perMinute = minutes > 0 ? double(here) / minutes : 0;
        std::printf("%-28s %9.1f %9.1f %9.1f %11s\n", state, seconds, perMinute,
                    minutes > 0 ? double(lan) / minutes : 0,
                    minGap ? qPrintable(QString::number(*minGap, 'f', 3)) : "-");
        return perMinute;
    };
    for (const char *state : {"no service", "game served", "announcing responder served"}) {
        double seconds = 0;
        qsizetype heardHere = 0, heardLan = 0;
        std::optional<double> minGap; // between two queries heard here within one span
        for (const Span &span : std::as_const(bench.spans)) {
            if (span.state != QLatin1String(state))
                continue;
            seconds += span.to - span.from;
            const QList<double> queries = here.queriesBetween(span.from, span.to);
            heardHere += queries.size();
            heardLan += lan.queriesBetween(span.from, span.to).size();
            for (qsizetype i = 1; i < queries.size(); ++i)
                minGap = std::min(minGap.value_or(queries[i] - queries[i - 1]),
                                  queries[i] - queries[i - 1]);
        }
        const double perMinute = row(state, seconds, heardHere, heardLan, minGap);
        if (state == QLatin1String("no service"))
            met = met && heardHere > 0 && perMinute <= 60.0;
        else if (state == QLatin1String("game served"))
            met = met && heardHere == 0;
    }
    row("whole run", benchEnded - benchStarted, here.queries(), lan.queries(), std::nullopt);
    met = met && lan.queries() == 0 && lan.packets() > 0;
    std::printf("here: UDP 5353 in the relay's namespace, which hears every query sent (looped "
                "back); LAN: UDP 5353 in the peer namespace across the veth, which heard %lld "
                "packets in all (what left: announcements); a query of the relay's: one from its "
                "address and a port other than 5353; min gap: the shortest time between two of "
                "them heard here\n",
                static_cast<long long>(lan.packets()));

    std::printf("\nerrors: answers other than 200 (502 while the old port is still in use); "
                "refused: polls that found no listener (between the old port's drop and the new "
                "one; a late game's port before the relay listens); err. after: errors to requests "
                "sent once the relay listened on the new port; drop: first error answer to "
                "\"service lost\" (no goodbye, and kills); start: the first announcement "
                "(announcing), the \"ready\" line (game)\n");
    std::printf("whole run: %.0f s\n", benchEnded - benchStarted);
    std::printf("targets (p95 <= 2 s, max <= 5 s, drop <= 2 s, no error after; a game started "
                "%d s after the relay served within 2 s%s; queries: at most 60/min with no "
                "service, none with the game served, none on the LAN side): %s\n",
                longWaitSeconds, longWaitMeasured ? "" : " (not measured: --late-start below it)",
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Each line out as it is made, so that the table is there whatever ends the run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    const auto usage = [] {
        std::fputs("usage: restart-bench PORTLANTERN_RELAY [--restarts N] [--gap MS] "
                   "[--late-start S]\n",
                   stderr);
        std::exit(2);
    };
    if (args.size() < 2)
        usage();
    int restarts = 20;
    int gapMs = 1000;
    int lateStart = longWaitSeconds;
    for (qsizetype i = 2; i < args.size(); i += 2) {
        bool number = i + 1 < args.size();
        const int value = number ? args.at(i + 1).toInt(&number) : 0;
        if (!number || value < 0)
            usage();
        if (args.at(i) == QLatin1String("--restarts"))
            restarts = value;
        else if (args.at(i) == QLatin1String("--gap"))
            gapMs = value;
        else if (args.at(i) == QLatin1String("--late-start") && value > 0)
            lateStart = value;
        else
            usage();
    }
    if (const QString why = AvahiNamespace::unavailableReason(); !why.isEmpty()) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(why));
        return 1;
    }
    const double benchStarted = now();
    AvahiNamespace network;
    if (const auto error = network.start()) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(*error));
        return 1;
    }
    try {
        return run(args.at(1), network, benchStarted, restarts, gapMs, lateStart);
    } catch (const BenchFailure &failure) {
        std::fprintf(stderr, "restart-bench: %s\n", qPrintable(failure.why));
        return 1;
    }
}
