// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"
#include "proxy/server/ConnectionBudget.h"

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

// One LAN host floods the relay with connections that never finish a request,
// from several IPv4 and IPv6 addresses of its own, far more than the
// connection budget holds, while another LAN client asks every half second.
class ConnectionFloodTest : public QObject
{
    Q_OBJECT
private slots:
    void otherClientIsServedThroughoutTheFlood();
};

namespace {

constexpr int floodConnections = 10000;
constexpr int budgetCapacity = 4000;
// Connections opened between turns of the loop: fewer than the backlog holds.
constexpr int floodBatch = 250;
const QByteArray halfHead = "GET / HTTP/1.1\r\nHost: pc\r\nUser-Agent: slow";

QString ipProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin"});
}

QString unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for network namespaces");
    if (ipProgram().isEmpty())
        return QStringLiteral("ip is not installed");
    return QString();
}

// Two namespaces joined by a veth pair: "pc" holds the relay, "lan" the
// hosts on the network. Removed with the fixture.
class LanPair
{
public:
    LanPair()
    {
        const QString stem = QStringLiteral("plflood-%1").arg(::getpid());
        pc = stem + QStringLiteral("-pc");
        lan = stem + QStringLiteral("-lan");
        const int subnet = ::getpid() % 250 + 1;
        v4 = QStringLiteral("10.214.%1.").arg(subnet);
        v6 = QStringLiteral("fd00:214:%1::").arg(subnet);
    }
    ~LanPair()
    {
        for (const QString &space : {pc, lan})
            runCommand({ipProgram(), QStringLiteral("netns"), QStringLiteral("delete"), space});
    }
    LanPair(const LanPair &) = delete;
    LanPair &operator=(const LanPair &) = delete;

    std::optional<QString> make(const QStringList &lanHosts)
    {
        // Named after this process: ones of these names are an earlier, killed one's.
        for (const QString &space : {pc, lan})
            runCommand({ipProgram(), QStringLiteral("netns"), QStringLiteral("delete"), space});
        const QString pcLink = QStringLiteral("plf%1a").arg(::getpid());
        const QString lanLink = QStringLiteral("plf%1b").arg(::getpid());
        QList<QStringList> steps = {
            {"netns", "add", pc},
            {"netns", "add", lan},
            {"-n", pc, "link", "add", pcLink, "type", "veth", "peer", "name", lanLink, "netns",
             lan},
            {"-n", pc, "addr", "add", v4 + "1/24", "dev", pcLink},
            {"-n", pc, "addr", "add", v6 + "1/64", "dev", pcLink, "nodad"},
        };
        for (const QString &host : lanHosts) {
            steps.append({"-n", lan, "addr", "add", host + (host.contains(':') ? "/64" : "/24"),
                          "dev", lanLink, "nodad"});
        }
        for (const QString &space : {pc, lan}) {
            steps.append({"-n", space, "link", "set", "lo", "up"});
            steps.append({"-n", space, "link", "set", space == pc ? pcLink : lanLink, "up"});
        }
        for (const QStringList &step : steps) {
            const QStringList command = QStringList{ipProgram()} + step;
            const CommandResult result = runCommand(command);
            if (!result.succeeded())
                return result.describe(command);
        }
        return std::nullopt;
    }

    QString pc, lan, v4, v6;
};

// Runs what makes sockets in the lan namespace, and comes back to the pc's,
// where the relay makes its sockets to the service.
template <typename Make>
bool inLan(const LanPair &pair, Make make)
{
    if (enterNetworkNamespace(pair.lan))
        return false;
    make();
    return !enterNetworkNamespace(pair.pc);
}

// The hostile host's connections: plain non-blocking sockets, each bound
// to one of its addresses; every other one sends half a request head once
// connected, the rest nothing.
class Flood
{
public:
    ~Flood()
    {
        for (const Connection &c : m_connections)
            ::close(c.fd);
    }

    bool open(const QString &source, const QString &destination, quint16 port, bool halfSent)
    {
        sockaddr_storage from{}, to{};
        const socklen_t length = address(source, 0, from);
        address(destination, port, to);
        const int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), length) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0 &&
             errno != EINPROGRESS)) {
            ::close(fd);
            return false;
        }
        m_connections.push_back({fd, halfSent, false, false});
        return true;
    }

    // Sends the half heads of the connections made since; counts the ones
    // the relay has closed.
    void tend()
    {
        std::vector<pollfd> polls;
        polls.reserve(m_connections.size());
        for (const Connection &c : m_connections)
            polls.push_back({c.fd, short(c.closed ? 0 : POLLIN | POLLOUT), 0});
        if (::poll(polls.data(), polls.size(), 0) < 0)
            return;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            Connection &c = m_connections[i];
            if (c.closed)
                continue;
            if ((polls[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                char byte;
                if (::recv(c.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    c.closed = true;
                    ++closed;
                }
                continue;
            }
            if ((polls[i].revents & POLLOUT) && !c.connected) {
                c.connected = true;
                ++connected;
                if (c.halfSent)
                    (void)::send(c.fd, halfHead.constData(), size_t(halfHead.size()), MSG_NOSIGNAL);
            }
        }
    }

    int connected = 0;
    int closed = 0;

private:
    struct Connection
    {
        int fd;
        bool halfSent, connected, closed;
    };

    static socklen_t address(const QString &text, quint16 port, sockaddr_storage &out)
    {
        const QByteArray bytes = text.toLatin1();
        if (text.contains(':')) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, bytes.constData(), &in6->sin6_addr);
            return sizeof(sockaddr_in6);
        }
        auto *in4 = reinterpret_cast<sockaddr_in *>(&out);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ::inet_pton(AF_INET, bytes.constData(), &in4->sin_addr);
        return sizeof(sockaddr_in);
    }

    std::vector<Connection> m_connections;
};

// The other LAN client: a new connection every half second, alternately to
// the relay's IPv4 and IPv6 address, each a request that must be answered
// 200 within the time limit.
class Poller
{
public:
    Poller(const LanPair &pair, QStringList sources, QStringList targets, quint16 port)
        : m_pair(pair)
        , m_sources(std::move(sources))
        , m_targets(std::move(targets))
        , m_port(port)
    {
        m_timer.setInterval(500);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
        poll();
    }
    ~Poller()
    {
        m_timer.stop();
        for (QTcpSocket *socket : m_polls.findChildren<QTcpSocket *>()) {
            socket->disconnect();
            delete socket;
        }
    }

    int asked = 0;
    int served = 0;
    QStringList failures;
    qint64 slowestMs = 0;

private:
    void poll()
    {
        const int n = asked++;
        auto *socket = new QTcpSocket(&m_polls);
        const QHostAddress source(m_sources.at(n % m_sources.size()));
        if (!inLan(m_pair, [&] { socket->bind(source); })) {
            failures.append(QStringLiteral("poll %1: cannot enter the namespaces").arg(n));
            return;
        }
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        auto received = std::make_shared<QByteArray>();
        auto finish = [this, socket, n, timer, received](const QString &failure) {
            if (socket->property("done").toBool())
                return;
            socket->setProperty("done", true);
            slowestMs = std::max(slowestMs, timer->elapsed());
            if (failure.isEmpty())
                ++served;
            else
                failures.append(QStringLiteral("poll %1: %2").arg(n).arg(failure));
            socket->deleteLater();
        };
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket] {
            socket->write("GET /poll HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, finish] {
            *received += socket->readAll();
            if (received->endsWith("\r\n0\r\n\r\n")) {
                finish(received->startsWith("HTTP/1.1 200 OK\r\n")
                           ? QString()
                           : QString::fromLatin1(received->left(80)));
            }
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket, finish] {
            finish(QStringLiteral("connection error: ") + socket->errorString());
        });
        QTimer::singleShot(2000, socket, [finish] { finish(QStringLiteral("no reply in 2 s")); });
        socket->connectToHost(QHostAddress(m_targets.at(n % m_targets.size())), m_port);
    }

    const LanPair &m_pair;
    QStringList m_sources, m_targets;
    quint16 m_port;
    QTimer m_timer;
    QObject m_polls; // last, so that the polls go first
};

} // namespace

void ConnectionFloodTest::otherClientIsServedThroughoutTheFlood()
{
    if (const QString reason = unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    // Both ends of the connections the relay holds live in this process.
    rlimit descriptors{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &descriptors) == 0);
    descriptors.rlim_cur = descriptors.rlim_max;
    QVERIFY2(::setrlimit(RLIMIT_NOFILE, &descriptors) == 0, strerror(errno));
    const rlim_t needed = floodConnections + 2 * budgetCapacity + 1000;
    if (descriptors.rlim_cur < needed) {
        QFAIL(qPrintable(QStringLiteral("needs %1 descriptors, the hard limit is %2")
                             .arg(needed)
                             .arg(descriptors.rlim_cur)));
    }

    LanPair pair;
    QStringList hostile;
    for (int i = 10; i < 14; ++i)
        hostile << pair.v4 + QString::number(i) << pair.v6 + QString::number(i);
    const QStringList other{pair.v4 + "50", pair.v6 + "50"};
    if (const auto error = pair.make(hostile + other))
        QFAIL(qPrintable(*error));
    QVERIFY(!enterNetworkNamespace(pair.pc));

    // The relay's listeners on both of the pc's addresses share one budget.
    ConnectionBudget budget(budgetCapacity);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    proxy.upstream.respondWith(TestUpstream::response(200, "ok"));
    QVERIFY(proxy.addService("VRChat-Client-0A1B2C", proxy.port()));
    const QStringList targets{pair.v4 + "1", pair.v6 + "1"};
    for (const QString &target : targets)
        QVERIFY(proxy.start(target));

    Poller poller(pair, other, targets, proxy.port());
    QTest::qWait(1000);
    QVERIFY2(poller.served >= 2, qPrintable(poller.failures.join('\n')));

    Flood flood;
    int peakInUse = 0;
    for (int made = 0; made < floodConnections;) {
        QVERIFY(inLan(pair, [&] {
            for (int i = 0; i < floodBatch && made < floodConnections; ++i, ++made) {
                const QString source = hostile.at(made % hostile.size());
                if (!flood.open(source, targets.at(source.contains(':') ? 1 : 0), proxy.port(),
                                made % 2 == 1))
                    qWarning("connection %d from %s not opened: %s", made, qPrintable(source),
                             strerror(errno));
            }
        }));
        QTest::qWait(5);
        flood.tend();
        peakInUse = std::max(peakInUse, budget.inUse());
    }
    // The flood held on for a while, the other client asking meanwhile.
    QElapsedTimer holding;
    holding.start();
    while (holding.elapsed() < 4000 || flood.connected < floodConnections) {
        QTest::qWait(20);
        flood.tend();
        peakInUse = std::max(peakInUse, budget.inUse());
        if (holding.elapsed() > 30000)
            break;
    }
    qInfo("%d flood connections made, %d closed by the relay, %lld places reclaimed; "
          "%d of %d polls served, the slowest in %lld ms",
          flood.connected, flood.closed, budget.reclaimed(), poller.served, poller.asked,
          poller.slowestMs);

    // The flood did fill the budget, with connections that only wait.
    QCOMPARE(flood.connected, floodConnections);
    QCOMPARE(peakInUse, budgetCapacity);
    QVERIFY(budget.waiting() >= budgetCapacity - 2);
    QVERIFY(budget.reclaimed() >= floodConnections - budgetCapacity);
    QVERIFY(flood.closed >= floodConnections - budgetCapacity);
    // And every request of the other client was answered meanwhile.
    QVERIFY(poller.asked >= 10);
    QVERIFY2(poller.failures.isEmpty(), qPrintable(poller.failures.join('\n')));
    QVERIFY2(poller.served >= poller.asked - 1, qPrintable(QString::number(poller.served)));
    QCOMPARE(proxy.failureLines, QStringList());
}

QTEST_GUILESS_MAIN(ConnectionFloodTest)
#include "ConnectionFloodTest.moc"
