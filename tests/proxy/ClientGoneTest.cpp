// SPDX-License-Identifier: MIT

#include "proxy/PlainClient.h"
#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"
#include "proxy/server/ConnectionBudget.h"

#include <QDir>
#include <QTest>

#include <memory>
#include <vector>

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

// Counted in /proc, which only Linux has: the tests that count skip there
// on Windows, after their other checks.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

void leave(PlainClient &client, Leaving how)
{
    switch (how) {
    case Leaving::Stays:
        return;
    case Leaving::HalfCloses:
        client.shutdownSending();
        return;
    case Leaving::Closes:
        client.close();
        return;
    case Leaving::Resets:
        client.reset();
        return;
    }
}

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
#if defined(Q_OS_WIN)
    return 0; // nothing to count there
#else
    int open = openDescriptors();
    // Settled when the count holds still for a while.
    for (int stable = 0; stable < 5; open = openDescriptors()) {
        QTest::qWait(20);
        stable = openDescriptors() == open ? stable + 1 : 0;
    }
    return open;
#endif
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
    QVERIFY(before >= 0);
    proxy.upstream.holdReplies = true;
    const qsizetype earlier = proxy.upstream.requestHeads.size();

    constexpr int clients = 200;
    std::vector<std::unique_ptr<PlainClient>> giving;
    for (int i = 0; i < clients; ++i) {
        giving.push_back(std::make_unique<PlainClient>(address, proxy.port()));
        QVERIFY(giving.back()->send(get("/poll?n=" + QByteArray::number(i), version)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(proxy.upstream.requestHeads.size(), earlier + clients, 10000);
    QCOMPARE(budget.inUse(), clients);
    const int holding = openDescriptors();

    for (auto &client : giving)
        leave(*client, leaving);
    giving.clear();
    QTRY_COMPARE_WITH_TIMEOUT(budget.inUse(), 0, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(proxy.upstream.openConnections(), 0, 1000);
    // Requests abandoned by their clients are no failures of the proxy.
    QCOMPARE(proxy.failureLines, QStringList());
    proxy.upstream.holdReplies = false;
    QVERIFY(relays(proxy));

#if defined(Q_OS_WIN)
    QSKIP("Windows has no /proc/self/fd to count the sockets left open");
#endif
    // The client's socket, the fetch's and the service's end of it.
    QVERIFY(holding >= before + 3 * clients);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 1000);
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
    QVERIFY(before >= 0);
    // Far more than the socket buffers hold, so most of it is still to be
    // written when the client goes.
    proxy.upstream.respondWith(TestUpstream::response(200, QByteArray(32 * 1024 * 1024, 'x')));

    auto client = std::make_unique<PlainClient>(address, proxy.port(), 64 * 1024);
    QVERIFY(client->send(get("/big")));
    QTRY_VERIFY_WITH_TIMEOUT(client->hasWaitingBytes(), 10000);
    QTRY_COMPARE(proxy.upstream.openConnections(), 0); // the reply is the proxy's now
    QCOMPARE(budget.inUse(), 1);

    client->reset();
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(budget.inUse(), 0, 1000);
    QCOMPARE(proxy.failureLines, QStringList());
    QVERIFY(relays(proxy));
#if defined(Q_OS_WIN)
    QSKIP("Windows has no /proc/self/fd to count the sockets left open");
#endif
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 1000);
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

    PlainClient client(address, proxy.port());
    QVERIFY(client.send(get("/slow", version)));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    leave(client, leaving);
    // A slow service: the request waits, and nothing gives up on it.
    QTest::qWait(1500);
    QCOMPARE(proxy.upstream.openConnections(), 1);
    proxy.upstream.release(0);

    // The client that stays closes after its reply, the others have said so.
    QByteArray received;
    if (leaving == Leaving::Stays) {
        QTRY_VERIFY_WITH_TIMEOUT(client.hasWaitingBytes(), 5000);
        client.shutdownSending();
    }
    received = client.receivedUntilClosed(10000);
    QVERIFY2(received.startsWith(replyStart), received.constData());
    QVERIFY2(received.endsWith(replyEnd), received.constData());
    QCOMPARE(proxy.failureLines, QStringList());
}

QTEST_GUILESS_MAIN(ClientGoneTest)
#include "ClientGoneTest.moc"
