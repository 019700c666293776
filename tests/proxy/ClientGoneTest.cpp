// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"
#include "proxy/server/ConnectionBudget.h"

#include <QDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Clients that go while their request waits for a service that does not
// answer, or while their reply is being written: whatever served them is
// freed at once, without a word on the console. Clients that stay, or only
// shut their sending side, still get their reply.
class ClientGoneTest : public QObject
{
    Q_OBJECT
private slots:
    void clientsThatGiveUpLeaveNothingOpen_data();
    void clientsThatGiveUpLeaveNothingOpen();
    void resetWhileTheReplyIsWrittenIsReleased();
    void clientThatWaitsGetsItsReply_data();
    void clientThatWaitsGetsItsReply();
};

namespace {

const QString address = QStringLiteral("127.0.0.2");

enum class Leaving { Stays, HalfCloses, Closes, Resets };

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

// A plain socket, so the test chooses how it ends: a close, a reset, or a
// shutdown of its sending side only.
class Client
{
public:
    explicit Client(quint16 port, int receiveBuffer = 0)
        : m_descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0)
            ::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr);
        // On loopback the kernel completes the connection without the
        // proxy's help, so this does not wait for the proxy's loop.
        m_connected =
            ::connect(m_descriptor, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
    }
    ~Client() { leave(Leaving::Closes); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool send(const QByteArray &bytes)
    {
        return m_connected && ::send(m_descriptor, bytes.constData(), size_t(bytes.size()),
                                     MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    void leave(Leaving how)
    {
        if (m_descriptor < 0)
            return;
        switch (how) {
        case Leaving::Stays:
            return;
        case Leaving::HalfCloses:
            ::shutdown(m_descriptor, SHUT_WR);
            return;
        case Leaving::Resets: {
            const linger abortive{1, 0};
            ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            break;
        }
        case Leaving::Closes:
            break;
        }
        ::close(m_descriptor);
        m_descriptor = -1;
    }

    // Bytes waiting to be read, without reading them.
    qsizetype waiting() const
    {
        char byte;
        return ::recv(m_descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
    }

    // Everything the proxy sent until it closed the connection.
    QByteArray receivedUntilClosed()
    {
        QByteArray received;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[4096];
                const ssize_t got = ::recv(m_descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0)
                    received.append(buffer, got);
                return got == 0 || (got < 0 && errno != EAGAIN);
            },
            10000);
        return received;
    }

private:
    int m_descriptor;
    bool m_connected = false;
};

QByteArray get(const QByteArray &target, const QByteArray &version = "HTTP/1.1")
{
    return "GET " + target + " " + version + "\r\nHost: proxy\r\n\r\n";
}

bool relays(const ProxyFixture &proxy)
{
    RawClient client(address, proxy.port());
    client.send(get("/still"));
    return client.waitForReplies(1).value(0).startsWith("HTTP/1.1 200 OK\r\n");
}

// The descriptors open once a first request has been relayed (the parts the
// proxy makes on first use exist then) and its connections have ended.
int descriptorsAtRest(const ProxyFixture &proxy, const ConnectionBudget &budget)
{
    if (!relays(proxy))
        return -1;
    if (!QTest::qWaitFor([&] { return budget.inUse() == 0; }, 5000))
        return -1;
    int open = openDescriptors();
    // Settled when the count holds still for a while.
    for (int stable = 0; stable < 5; open = openDescriptors()) {
        QTest::qWait(20);
        stable = openDescriptors() == open ? stable + 1 : 0;
    }
    return open;
}

} // namespace

void ClientGoneTest::clientsThatGiveUpLeaveNothingOpen_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<Leaving>("leaving");
    QTest::newRow("HTTP/1.1, closes") << QByteArray("HTTP/1.1") << Leaving::Closes;
    QTest::newRow("HTTP/1.1, resets") << QByteArray("HTTP/1.1") << Leaving::Resets;
    QTest::newRow("HTTP/1.0, resets") << QByteArray("HTTP/1.0") << Leaving::Resets;
}

// A phone app polling a hung game with a short time-out: each request it gives
// up on must not hold a connection to the client and another to the service.
void ClientGoneTest::clientsThatGiveUpLeaveNothingOpen()
{
    QFETCH(QByteArray, version);
    QFETCH(Leaving, leaving);
    ConnectionBudget budget(1000);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    // Then the service accepts and never answers.
    const int before = descriptorsAtRest(proxy, budget);
    QVERIFY(before > 0);
    proxy.upstream.holdReplies = true;
    const qsizetype earlier = proxy.upstream.requestHeads.size();

    constexpr int clients = 200;
    std::vector<std::unique_ptr<Client>> giving;
    for (int i = 0; i < clients; ++i) {
        giving.push_back(std::make_unique<Client>(proxy.port()));
        QVERIFY(giving.back()->send(get("/poll?n=" + QByteArray::number(i), version)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(proxy.upstream.requestHeads.size(), earlier + clients, 10000);
    QCOMPARE(budget.inUse(), clients);
    QVERIFY(openDescriptors() >= before + 3 * clients);

    for (auto &client : giving)
        client->leave(leaving);
    giving.clear();
    // The client's socket, the fetch's and the service's end of it.
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 1000);
    QCOMPARE(budget.inUse(), 0);
    QCOMPARE(proxy.upstream.openConnections(), 0);
    // Requests abandoned by their clients are no failures of the proxy.
    QCOMPARE(proxy.failureLines, QStringList());

    proxy.upstream.holdReplies = false;
    QVERIFY(relays(proxy));
}

void ClientGoneTest::resetWhileTheReplyIsWrittenIsReleased()
{
    ConnectionBudget budget(10);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    const int before = descriptorsAtRest(proxy, budget);
    QVERIFY(before > 0);
    // Far more than the socket buffers hold, so most of it is still to be
    // written when the client goes.
    proxy.upstream.respondWith(TestUpstream::response(200, QByteArray(32 * 1024 * 1024, 'x')));

    auto client = std::make_unique<Client>(proxy.port(), 64 * 1024);
    QVERIFY(client->send(get("/big")));
    QTRY_VERIFY_WITH_TIMEOUT(client->waiting() > 0, 10000);
    QTRY_COMPARE(proxy.upstream.openConnections(), 0); // the reply is the proxy's now
    QCOMPARE(budget.inUse(), 1);

    client->leave(Leaving::Resets);
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(budget.inUse(), 0, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 1000);
    QCOMPARE(proxy.failureLines, QStringList());
    QVERIFY(relays(proxy));
}

void ClientGoneTest::clientThatWaitsGetsItsReply_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<Leaving>("leaving");
    QTest::addColumn<QByteArray>("replyStart");
    QTest::addColumn<QByteArray>("replyEnd");

    QTest::newRow("HTTP/1.1, stays")
        << QByteArray("HTTP/1.1") << Leaving::Stays << QByteArray("HTTP/1.1 200 OK\r\n")
        << QByteArray("\r\n4\r\nlate\r\n0\r\n\r\n");
    // Shut for sending only, it may have gone or still read: an interim
    // reply asks, which a client that has gone answers with a reset.
    QTest::newRow("HTTP/1.1, half-closes")
        << QByteArray("HTTP/1.1") << Leaving::HalfCloses
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")
        << QByteArray("\r\n4\r\nlate\r\n0\r\n\r\n");
    // HTTP/1.0 allows nothing before the reply; the reply itself asks.
    QTest::newRow("HTTP/1.0, half-closes")
        << QByteArray("HTTP/1.0") << Leaving::HalfCloses << QByteArray("HTTP/1.0 200 OK\r\n")
        << QByteArray("\r\ncontent-length: 4\r\n\r\nlate");
}

void ClientGoneTest::clientThatWaitsGetsItsReply()
{
    QFETCH(QByteArray, version);
    QFETCH(Leaving, leaving);
    QFETCH(QByteArray, replyStart);
    QFETCH(QByteArray, replyEnd);
    ProxyFixture proxy;
    proxy.upstream.holdReplies = true;
    proxy.upstream.respondWith(TestUpstream::response(200, "late"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    Client client(proxy.port());
    QVERIFY(client.send(get("/slow", version)));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    client.leave(leaving);
    // A slow service: the request waits, and nothing gives up on it.
    QTest::qWait(1500);
    QCOMPARE(proxy.upstream.openConnections(), 1);
    proxy.upstream.release(0);

    // The client that stays closes after its reply, the others have said so.
    QByteArray received;
    if (leaving == Leaving::Stays) {
        QTRY_VERIFY_WITH_TIMEOUT(client.waiting() > 0, 5000);
        client.leave(Leaving::HalfCloses);
    }
    received = client.receivedUntilClosed();
    QVERIFY2(received.startsWith(replyStart), received.constData());
    QVERIFY2(received.endsWith(replyEnd), received.constData());
    QCOMPARE(proxy.failureLines, QStringList());
}

QTEST_GUILESS_MAIN(ClientGoneTest)
#include "ClientGoneTest.moc"
