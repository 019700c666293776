// SPDX-License-Identifier: MIT

#include "proxy/PlainClient.h"
#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"
#include "proxy/server/ConnectionBudget.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTest>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

// What "Start Proxy" presses bind, what they write on the console, and how a
// listener follows its browse.
class ProxyListenerTest : public QObject
{
    Q_OBJECT
private slots:
    void pressWithoutAddressWritesOnlyReceivedClick();
    void pressWithoutServiceBindsNothing_data();
    void pressWithoutServiceBindsNothing();
    void servesOnTheAddress_data();
    void servesOnTheAddress();
    void failedBindIsReported_data();
    void failedBindIsReported();
    void secondPressOnTheSameAddressFails();
    void secondPressOnAnotherAddressServesToo();
    void lostServiceClosesTheListener();
    void lostServiceWithRequestsWaitingInTheBacklog();
    void replyBeingSentWhenTheListenerClosesEndsItsConnection();
    void fullConnectionBudgetHoldsTheNextClient();
    void waitingConnectionGivesWayToTheNextClient_data();
    void waitingConnectionGivesWayToTheNextClient();
    void postedWorkRunsWhileABacklogWaits();
    void upstreamPortFollowsTheBrowse();
    void budgetReturnsMemoryOnlyAfterALargeDrop();
};

namespace {

const QString address = QStringLiteral("127.0.0.2");

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n\r\n";
}

bool relays(const QString &address, quint16 port, const QByteArray &body)
{
    RawClient client(address, port);
    client.send(get("/"));
    return client.waitForReplies(1).value(0).endsWith(QByteArray::number(body.size(), 16) + "\r\n" +
                                                      body + "\r\n0\r\n\r\n");
}

// How the system names an error in a bind failure: its own number, so that
// its users can look it up, after the same words on every system.
QString osError(const char *text, int linuxNumber, const char *winsockName, int winsockNumber)
{
#if defined(Q_OS_WIN)
    Q_UNUSED(linuxNumber);
    return QStringLiteral("OS Error: %1, Winsock error %2 (%3)")
        .arg(QLatin1String(text), QLatin1String(winsockName))
        .arg(winsockNumber);
#else
    Q_UNUSED(winsockName);
    Q_UNUSED(winsockNumber);
    return QStringLiteral("OS Error: %1, errno = %2").arg(QLatin1String(text)).arg(linuxNumber);
#endif
}

} // namespace

void ProxyListenerTest::pressWithoutAddressWritesOnlyReceivedClick()
{
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.press(std::nullopt));
    QCoreApplication::processEvents();

    QCOMPARE(proxy.debugLines, QStringList{"Received click"});
    QCOMPARE(proxy.failureLines, QStringList{"Unhandled failure: Start Proxy: no address chosen"});
    QCOMPARE(proxy.boundCount, 0);
}

void ProxyListenerTest::pressWithoutServiceBindsNothing_data()
{
    // An instance is listed only at a port its records name: an empty list
    // is the one way to have no port.
    QTest::addColumn<QString>("failure");
    QTest::newRow("empty found list")
        << "Unhandled failure: Start Proxy: no OSCJSON mDNS service found";
}

void ProxyListenerTest::pressWithoutServiceBindsNothing()
{
    ProxyFixture proxy;
    QVERIFY(proxy.press(address));
    QCoreApplication::processEvents();

    QCOMPARE(proxy.debugLines, (QStringList{"Received click", address}));
    QTEST(proxy.failureLines.value(0), "failure");
    QCOMPARE(proxy.failureLines.size(), 1);
    QCOMPARE(proxy.boundCount, 0);
}

void ProxyListenerTest::servesOnTheAddress_data()
{
    QTest::addColumn<QString>("listenAddress");
    QTest::newRow("IPv4") << "127.0.0.2";
    QTest::newRow("IPv6") << "::1";
}

void ProxyListenerTest::servesOnTheAddress()
{
    QFETCH(QString, listenAddress);
    ProxyFixture proxy;
    proxy.upstream.respondWith(TestUpstream::response(200, "hello"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(listenAddress));

    QCOMPARE(proxy.debugLines, (QStringList{"Received click", listenAddress}));
    QVERIFY(proxy.failureLines.isEmpty());
    QCOMPARE(proxy.boundAt, QStringList{listenAddress + ' ' + QString::number(proxy.port())});
    QVERIFY(relays(listenAddress, proxy.port(), "hello"));
}

void ProxyListenerTest::failedBindIsReported_data()
{
    QTest::addColumn<QString>("listenAddress");
    QTest::addColumn<QString>("cause");
    QTest::newRow("address of no interface here")
        << "192.0.2.1" << osError("Cannot assign requested address", 99, "WSAEADDRNOTAVAIL", 10049);
    QTest::newRow("not a numeric address") << "gaming-pc.local"
                                           << "not a numeric IP address";
}

void ProxyListenerTest::failedBindIsReported()
{
    QFETCH(QString, listenAddress);
    QFETCH(QString, cause);
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.press(listenAddress));

    QCOMPARE(proxy.failureLines,
             QStringList{QStringLiteral("Unhandled failure: Failed to create server socket (%1), "
                                        "address = %2, port = %3")
                             .arg(cause, listenAddress)
                             .arg(proxy.port())});
    QCOMPARE(proxy.boundCount, 0);
}

void ProxyListenerTest::secondPressOnTheSameAddressFails()
{
    ProxyFixture proxy;
    proxy.upstream.respondWith(TestUpstream::response(200, "hello"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    QVERIFY(proxy.press(address));

    QCOMPARE(proxy.failureLines,
             QStringList{QStringLiteral("Unhandled failure: Failed to create server socket (%1), "
                                        "address = 127.0.0.2, port = %2")
                             .arg(osError("Address already in use", 98, "WSAEADDRINUSE", 10048))
                             .arg(proxy.port())});
    QCOMPARE(proxy.boundCount, 1);
    QVERIFY(relays(address, proxy.port(), "hello"));
}

void ProxyListenerTest::secondPressOnAnotherAddressServesToo()
{
    ProxyFixture proxy;
    proxy.upstream.respondWith(TestUpstream::response(200, "hello"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    QVERIFY(proxy.start(QStringLiteral("127.0.0.3")));

    QCOMPARE(proxy.boundCount, 2);
    QVERIFY(proxy.failureLines.isEmpty());
    QVERIFY(relays(address, proxy.port(), "hello"));
    QVERIFY(relays(QStringLiteral("127.0.0.3"), proxy.port(), "hello"));
}

void ProxyListenerTest::lostServiceClosesTheListener()
{
    ProxyFixture proxy;
    proxy.upstream.holdReplies = true;
    proxy.upstream.respondWith(TestUpstream::response(200, "late"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    // One connection idles after a reply, another waits for its reply.
    RawClient idle(address, proxy.port());
    idle.send(get("/idle"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    proxy.upstream.release(0);
    QCOMPARE(idle.waitForReplies(1).size(), 1);
    RawClient waiting(address, proxy.port());
    waiting.send(get("/waiting"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 2);

    proxy.loseService("VRChat");
    QTRY_VERIFY(proxy.browse->foundServices().isEmpty());
    proxy.debugLines.clear();
    RawClient unlucky(address, proxy.port());
    unlucky.send(get("/gone?x=1"));
    const QByteArray reply = unlucky.waitForReplies(1).value(0);

    QVERIFY(reply.startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    QVERIFY(reply.contains("\r\nconnection: close\r\n"));
    QVERIFY(unlucky.waitClosed());
    QCOMPARE(proxy.debugLines, (QStringList{"/gone", "x=1"}));
    QCOMPARE(proxy.upstream.requestHeads.size(), 2);
    QCOMPARE(proxy.failureLines,
             QStringList{"Unhandled failure: Relaying /gone?x=1: no OSCJSON mDNS service found; "
                         "the proxy stops listening"});
    QCOMPARE(proxy.closedWhy,
             QStringList{"a request came while no OSCJSON mDNS service was detected"});
    QVERIFY(idle.waitClosed());
    QVERIFY(RawClient(address, proxy.port()).waitRefused());

    // The reply under way is still written, and the connection closes after it.
    proxy.upstream.release(1);
    QVERIFY(waiting.waitForReplies(1).value(0).endsWith("4\r\nlate\r\n0\r\n\r\n"));
    QVERIFY(waiting.waitClosed());

    // Only a new press binds again.
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(RawClient(address, proxy.port()).waitRefused());
    proxy.upstream.holdReplies = false;
    QVERIFY(proxy.start(address));
    QVERIFY(relays(address, proxy.port(), "late"));
    QCOMPARE(proxy.closedWhy.size(), 1);
}

// The first request read closes the listener while it is still taking the
// connections that arrived together; it stops taking them, and nothing fails.
void ProxyListenerTest::lostServiceWithRequestsWaitingInTheBacklog()
{
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    proxy.loseService("VRChat");
    QTRY_VERIFY(proxy.browse->foundServices().isEmpty());

    // Both connect and send before the proxy's loop runs again, so the
    // requests wait in the backlog when the connections are taken.
    PlainClient first(address, proxy.port());
    PlainClient second(address, proxy.port());
    QVERIFY(first.send(get("/first")));
    QVERIFY(second.send(get("/second")));

    QVERIFY(first.receivedUntilClosed(5000).startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    // The second connection is reset with the listening socket, or answered alike.
    const QByteArray secondReply = second.receivedUntilClosed(5000);
    QVERIFY2(secondReply.isEmpty() ||
                 secondReply.startsWith("HTTP/1.1 503 Service Unavailable\r\n"),
             secondReply.constData());
    QVERIFY(RawClient(address, proxy.port()).waitRefused());
    QCOMPARE(proxy.upstream.requestHeads.size(), 0);
}

void ProxyListenerTest::replyBeingSentWhenTheListenerClosesEndsItsConnection()
{
    ProxyFixture proxy;
    // Larger than the socket buffers hold, so the reply is still being sent
    // while its client does not read.
    const QByteArray body(32 * 1024 * 1024, 'x');
    proxy.upstream.respondWith(TestUpstream::response(200, body));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    QTcpSocket slow;
    slow.setReadBufferSize(64 * 1024);
    slow.connectToHost(QHostAddress(address), proxy.port());
    slow.write(get("/big"));
    QTRY_VERIFY(slow.bytesAvailable() > 0);

    proxy.loseService("VRChat");
    QTRY_VERIFY(proxy.browse->foundServices().isEmpty());
    RawClient unlucky(address, proxy.port());
    unlucky.send(get("/gone"));
    QVERIFY(unlucky.waitClosed());

    // The reply under way arrives whole, and then its connection ends.
    QByteArray received;
    connect(&slow, &QTcpSocket::readyRead, this, [&] { received += slow.readAll(); });
    slow.setReadBufferSize(0);
    received += slow.readAll();
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("\r\n0\r\n\r\n"), 10000);
    QVERIFY(received.endsWith(body + "\r\n0\r\n\r\n"));
    QCOMPARE(completeReplyLength(received, false), received.size());
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 5000);
}

// A client beyond the budget waits in the backlog, unread and unanswered,
// until a connection ends; then it is served like the others.
void ProxyListenerTest::fullConnectionBudgetHoldsTheNextClient()
{
    ConnectionBudget budget(2);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    proxy.upstream.holdReplies = true;
    proxy.upstream.respondWith(TestUpstream::response(200, "held"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    const QByteArray closing = "GET /first HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n";

    RawClient first(address, proxy.port());
    first.send(closing);
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    RawClient second(address, proxy.port());
    second.send(get("/second"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 2);
    QCOMPARE(budget.inUse(), 2);

    RawClient third(address, proxy.port());
    third.send(get("/third"));
    QVERIFY(third.waitConnected());
    QTest::qWait(300);
    QCOMPARE(proxy.upstream.requestHeads.size(), 2);
    QCOMPARE(budget.inUse(), 2);
    QVERIFY(third.received().isEmpty());

    proxy.upstream.release(0);
    QVERIFY(first.waitForReplies(1).value(0).endsWith("4\r\nheld\r\n0\r\n\r\n"));
    QVERIFY(first.waitClosed());
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 3);
    QVERIFY2(proxy.upstream.requestHeads.at(2).startsWith("GET /third"),
             proxy.upstream.requestHeads.at(2).constData());
    proxy.upstream.release(2);
    QVERIFY(third.waitForReplies(1).value(0).endsWith("4\r\nheld\r\n0\r\n\r\n"));
    proxy.upstream.release(1);
    QVERIFY(second.waitForReplies(1).value(0).endsWith("4\r\nheld\r\n0\r\n\r\n"));
    // A full budget is no failure: nothing is written on the console.
    QCOMPARE(proxy.failureLines, QStringList());
}

void ProxyListenerTest::waitingConnectionGivesWayToTheNextClient_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("answeredFirst");
    QTest::newRow("nothing sent") << QByteArray() << false;
    QTest::newRow("half a head") << QByteArray("GET /slow HTTP/1.1\r\nHost: pr") << false;
    QTest::newRow("head, body still due")
        << QByteArray("POST /slow HTTP/1.1\r\nHost: proxy\r\nContent-Length: 100\r\n\r\nab")
        << false;
    QTest::newRow("kept open after a reply") << get("/before") << true;
}

// A full budget whose connections only wait for their clients takes the
// place of the one that has waited longest for the next client, which is
// served at once; a connection being answered keeps its place.
void ProxyListenerTest::waitingConnectionGivesWayToTheNextClient()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, answeredFirst);
    ConnectionBudget budget(3);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    proxy.upstream.respondWith(TestUpstream::response(200, "ok"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    // One connection being answered, held by the service.
    RawClient busy(address, proxy.port());
    proxy.upstream.holdReplies = true;
    busy.send(get("/busy"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    proxy.upstream.holdReplies = false;

    RawClient oldest(address, proxy.port());
    QVERIFY(oldest.waitConnected());
    oldest.send(sent);
    QTRY_COMPARE(budget.inUse(), 2);
    RawClient younger(address, proxy.port());
    QVERIFY(younger.waitConnected());
    younger.send(sent);
    QTRY_COMPARE(budget.inUse(), 3);
    if (answeredFirst) {
        QCOMPARE(oldest.waitForReplies(1).size(), 1);
        QCOMPARE(younger.waitForReplies(1).size(), 1);
    }
    QTest::qWait(100);
    QCOMPARE(budget.waiting(), 2);
    QCOMPARE(budget.reclaimed(), 0);

    RawClient next(address, proxy.port());
    next.send(get("/next"));
    const QList<QByteArray> replies = next.waitForReplies(1);
    QVERIFY2(replies.value(0).endsWith("2\r\nok\r\n0\r\n\r\n"), replies.value(0).constData());
    QVERIFY(oldest.waitClosed());
    QCOMPARE(budget.reclaimed(), 1);
    QVERIFY(younger.isOpen());
    QVERIFY(busy.isOpen());
    QVERIFY(busy.received().isEmpty());
    QCOMPARE(budget.inUse(), 3);

    // Served and kept open, the next client waits at the end of the queue:
    // another client takes the younger one's place, never the one answered.
    RawClient after(address, proxy.port());
    after.send(get("/after"));
    QVERIFY(after.waitForReplies(1).value(0).endsWith("2\r\nok\r\n0\r\n\r\n"));
    QVERIFY(younger.waitClosed());
    QCOMPARE(budget.reclaimed(), 2);
    QVERIFY(next.isOpen());
    QVERIFY(busy.isOpen());
    QVERIFY(busy.received().isEmpty());
    proxy.upstream.release(0);
    QVERIFY(busy.waitForReplies(1).value(0).endsWith("2\r\nok\r\n0\r\n\r\n"));
    QCOMPARE(proxy.failureLines, QStringList());
}

// A backlog of connections is taken a batch at a time, and what the loop was
// asked to do meanwhile (a quit, the sessions' readiness, deferred deletes)
// runs between two batches, not once the backlog is empty. Idle clients, so
// that each connection beyond the budget ends an older one.
void ProxyListenerTest::postedWorkRunsWhileABacklogWaits()
{
    ConnectionBudget budget(8);
    ProxyOptions options;
    options.connections = &budget;
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    // The system completes each connection by itself: all of them wait in
    // the backlog before the loop takes the first. Several batches, and
    // fewer than the shortest listen backlog (the Windows one).
    constexpr int backlog = 200;
    std::vector<std::unique_ptr<PlainClient>> clients;
    for (int i = 0; i < backlog; ++i) {
        clients.push_back(std::make_unique<PlainClient>(address, proxy.port()));
        QVERIFY(clients.back()->connected());
    }
    const auto taken = [&budget] { return budget.inUse() + int(budget.reclaimed()); };

    // Posted once the budget is full and the first connection gives way.
    QEventLoop loop;
    int takenWhenRun = -1;
    bool posted = false;
    QObject::connect(&budget, &ConnectionBudget::returned, &loop, [&] {
        if (std::exchange(posted, true))
            return;
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                takenWhenRun = taken();
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();

    QVERIFY(posted);
    QVERIFY2(takenWhenRun > budget.capacity(), QByteArray::number(takenWhenRun));
    QVERIFY2(takenWhenRun < backlog, QByteArray::number(takenWhenRun));
    // Then the rest of the backlog is taken too.
    QTRY_COMPARE_WITH_TIMEOUT(taken(), backlog, 30000);
    QCOMPARE(budget.inUse(), budget.capacity());
    QCOMPARE(proxy.failureLines, QStringList());
}

void ProxyListenerTest::upstreamPortFollowsTheBrowse()
{
    ProxyFixture proxy;
    proxy.upstream.respondWith(TestUpstream::response(200, "first"));
    TestUpstream second;
    second.respondWith(TestUpstream::response(200, "second"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    QVERIFY(relays(address, proxy.port(), "first"));

    QVERIFY(proxy.addService("Other", second.port()));
    proxy.loseService("VRChat");
    QTRY_COMPARE(proxy.browse->foundServices().size(), 1);

    // The listener stays on the port it was bound with.
    QVERIFY(relays(address, proxy.port(), "second"));
    QCOMPARE(proxy.upstream.requestHeads.size(), 1);
    QCOMPARE(second.requestHeads.size(), 1);
    QVERIFY(RawClient(address, second.port()).waitRefused());
}

void ProxyListenerTest::budgetReturnsMemoryOnlyAfterALargeDrop()
{
    ConnectionBudget budget(4000);
    // Ordinary comings and goings never walk the heap.
    for (int i = 0; i < 100; ++i)
        budget.take();
    for (int i = 0; i < 100; ++i)
        budget.giveBack(1);
    QTest::qWait(1500);
    QCOMPARE(budget.memoryReturns(), 0);

    // A flood that ends hands its memory back once, not once per connection.
    for (int i = 0; i < 2000; ++i)
        budget.take();
    for (int i = 0; i < 2000; ++i)
        budget.giveBack(1);
    QTRY_COMPARE(budget.memoryReturns(), 1);
    QTest::qWait(1500);
    QCOMPARE(budget.memoryReturns(), 1);

    // Half of the peak still held is no drop yet.
    for (int i = 0; i < 2000; ++i)
        budget.take();
    for (int i = 0; i < 900; ++i)
        budget.giveBack(1);
    QTest::qWait(1500);
    QCOMPARE(budget.memoryReturns(), 1);
}

QTEST_GUILESS_MAIN(ProxyListenerTest)
#include "ProxyListenerTest.moc"
