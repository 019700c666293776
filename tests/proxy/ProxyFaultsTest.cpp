// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"

#include <QTest>

using namespace std::chrono_literals;

// Bad requests, failing fetches and silent clients: each is answered or
// dropped on its own connection while the listener goes on serving.
class ProxyFaultsTest : public QObject
{
    Q_OBJECT
private slots:
    void badRequestIsAnsweredAndClosed_data();
    void badRequestIsAnsweredAndClosed();
    void failedFetchIsAnsweredAndClosed_data();
    void failedFetchIsAnsweredAndClosed();
    void silentClientIsClosed_data();
    void silentClientIsClosed();
    void refusedFetchChecksTheServiceAgain_data();
    void refusedFetchChecksTheServiceAgain();
};

namespace {

const QString address = QStringLiteral("127.0.0.2");

const QByteArray errorHead = "content-type: text/plain; charset=utf-8\r\n"
                             "x-frame-options: SAMEORIGIN\r\n"
                             "x-content-type-options: nosniff\r\n"
                             "x-xss-protection: 1; mode=block\r\n";

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n\r\n";
}

bool relays(const ProxyFixture &proxy)
{
    RawClient client(address, proxy.port());
    client.send(get("/still"));
    return client.waitForReplies(1).value(0).startsWith("HTTP/1.1 200 OK\r\n");
}

} // namespace

void ProxyFaultsTest::badRequestIsAnsweredAndClosed_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray badRequest = "HTTP/1.1 400 Bad Request\r\n" + errorHead +
                                  "content-length: 12\r\nconnection: close\r\n\r\nBad request\n";
    const QByteArray badTarget =
        "HTTP/1.1 400 Bad Request\r\n" + errorHead +
        "content-length: 19\r\nconnection: close\r\n\r\nBad request target\n";

    QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << badRequest;
    QTest::newRow("unknown version")
        << QByteArray("GET / HTTP/2.0\r\nHost: proxy\r\n\r\n") << badRequest;
    QTest::newRow("HTTP/1.1 without host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << badRequest;
    QTest::newRow("two hosts") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
                               << badRequest;
    QTest::newRow("space in the target")
        << QByteArray("GET /a b HTTP/1.1\r\nHost: proxy\r\n\r\n") << badRequest;
    QTest::newRow("length and chunked at once")
        << QByteArray("POST / HTTP/1.1\r\nHost: proxy\r\nContent-Length: 3\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        << badRequest;
    QTest::newRow("transfer coding not ending in chunked")
        << QByteArray("POST / HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: gzip\r\n\r\nxyz")
        << badRequest;
    QTest::newRow("broken chunk size")
        << QByteArray("POST / HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
        << badRequest;
    QTest::newRow("endless chunk header")
        << "POST / HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
               QByteArray(64 * 1024, 'e')
        << badRequest;
    QTest::newRow("full URL") << get("http://example.com/") << badTarget;
    QTest::newRow("asterisk") << QByteArray("OPTIONS * HTTP/1.1\r\nHost: proxy\r\n\r\n")
                              << badTarget;
    QTest::newRow("broken escape") << get("/a%zz") << badTarget;
    QTest::newRow("HTTP/1.0 bad target gets HTTP/1.0")
        << QByteArray("GET http://example.com/ HTTP/1.0\r\n\r\n")
        << "HTTP/1.0 400 Bad Request\r\n" + errorHead +
               "content-length: 19\r\n\r\nBad request target\n";
    QTest::newRow("head over 16 KiB")
        << "GET / HTTP/1.1\r\nHost: proxy\r\nX-Padding: " + QByteArray(17 * 1024, 'p') + "\r\n\r\n"
        << "HTTP/1.1 431 Request Header Fields Too Large\r\n" + errorHead +
               "content-length: 23\r\nconnection: close\r\n\r\nRequest head too large\n";
    QTest::newRow("9 KiB target and 9 KiB field in one write")
        << "GET /" + QByteArray(9 * 1024, 't') +
               " HTTP/1.1\r\nHost: proxy\r\nX-Padding: " + QByteArray(9 * 1024, 'p') + "\r\n\r\n"
        << "HTTP/1.1 431 Request Header Fields Too Large\r\n" + errorHead +
               "content-length: 23\r\nconnection: close\r\n\r\nRequest head too large\n";
}

void ProxyFaultsTest::badRequestIsAnsweredAndClosed()
{
    QFETCH(QByteArray, request);
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    RawClient client(address, proxy.port());
    client.send(request);
    QVERIFY(client.waitClosed());
    QTEST(client.received(), "reply");
    QVERIFY(proxy.upstream.requestHeads.isEmpty());
    QVERIFY(relays(proxy));
}

void ProxyFaultsTest::failedFetchIsAnsweredAndClosed_data()
{
    QTest::addColumn<QByteArray>("serviceAnswer");
    QTest::addColumn<bool>("serviceSilent");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray badGateway = "HTTP/1.1 502 Bad Gateway\r\n" + errorHead +
                                  "content-length: 42\r\nconnection: close\r\n\r\nThe OSCQuery "
                                  "service could not be reached\n";
    QTest::newRow("closed without an answer") << QByteArray() << false << badGateway;
    QTest::newRow("content type ending in a semicolon")
        << TestUpstream::response(200, "x", {{"content-type", "text/plain;"}}) << false
        << badGateway;
    QTest::newRow("no answer in time")
        << QByteArray() << true
        << "HTTP/1.1 504 Gateway Timeout\r\n" + errorHead +
               "content-length: 44\r\nconnection: close\r\n\r\nThe OSCQuery service did not "
               "answer in time\n";
}

void ProxyFaultsTest::failedFetchIsAnsweredAndClosed()
{
    QFETCH(QByteArray, serviceAnswer);
    QFETCH(bool, serviceSilent);
    ProxyOptions options;
    options.fetch.timeout = 300ms;
    ProxyFixture proxy(options);
    proxy.upstream.respondWith(serviceAnswer);
    proxy.upstream.holdReplies = serviceSilent;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    RawClient client(address, proxy.port());
    client.send(get("/f?q=1"));
    QVERIFY(client.waitClosed());
    QTEST(client.received(), "reply");
    QCOMPARE(proxy.failureLines.size(), 1);
    QVERIFY(proxy.failureLines.first().startsWith("Unhandled failure: Relaying /f?q=1: "));

    proxy.upstream.holdReplies = false;
    proxy.upstream.respondWith(TestUpstream::response(200, "ok"));
    QVERIFY(relays(proxy));
}

void ProxyFaultsTest::silentClientIsClosed_data()
{
    QTest::addColumn<QByteArray>("firstBytes");
    QTest::addColumn<bool>("idleAfterReply");
    QTest::addColumn<int>("headTimeoutMs");
    QTest::addColumn<int>("idleTimeoutMs");

    QTest::newRow("sends nothing") << QByteArray() << false << 300 << 60000;
    QTest::newRow("head never completes")
        << QByteArray("GET / HTTP/1.1\r\nHost: pro") << false << 300 << 60000;
    QTest::newRow("body stops flowing")
        << QByteArray("POST / HTTP/1.1\r\nHost: proxy\r\nContent-Length: 10\r\n\r\nabc") << false
        << 60000 << 300;
    QTest::newRow("idles after a reply") << get("/") << true << 60000 << 300;
}

void ProxyFaultsTest::silentClientIsClosed()
{
    QFETCH(QByteArray, firstBytes);
    QFETCH(bool, idleAfterReply);
    QFETCH(int, headTimeoutMs);
    QFETCH(int, idleTimeoutMs);
    ProxyOptions options;
    options.headTimeout = std::chrono::milliseconds(headTimeoutMs);
    options.idleTimeout = std::chrono::milliseconds(idleTimeoutMs);
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    RawClient client(address, proxy.port());
    QVERIFY(client.waitConnected());
    client.send(firstBytes);
    if (idleAfterReply)
        QCOMPARE(client.waitForReplies(1).size(), 1);
    QVERIFY(client.waitClosed(10000));
    QCOMPARE(proxy.upstream.requestHeads.size(), idleAfterReply ? 1 : 0);
    QVERIFY(relays(proxy));
}

void ProxyFaultsTest::refusedFetchChecksTheServiceAgain_data()
{
    QTest::addColumn<bool>("serviceQuits");
    QTest::addColumn<bool>("checkedAgain");
    QTest::addColumn<QString>("cause");
    QTest::newRow("nothing listens any more")
        << true << true << QStringLiteral("Connection failed: Connection refused");
    QTest::newRow("listens, closes without an answer")
        << false << false << QStringLiteral("Connection closed before the reply was complete");
}

// A service that has quit refuses the relayed connection: the browse is told
// at once, so that it checks the service and drops it, rather than waiting
// for DNS-SD records that may last hours.
void ProxyFaultsTest::refusedFetchChecksTheServiceAgain()
{
    QFETCH(bool, serviceQuits);
    QFETCH(bool, checkedAgain);
    QFETCH(QString, cause);
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    const qsizetype checksBefore = proxy.serviceCheck.requests.size();
    if (serviceQuits)
        proxy.upstream.stopListening();
    else
        proxy.upstream.respondWith(QByteArray());

    RawClient client(address, proxy.port());
    client.send(get("/"));
    QVERIFY(client.waitClosed());
    QVERIFY(client.received().startsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    QTest::qWait(50);
    // The same words on every system.
    QCOMPARE(proxy.failureLines,
             QStringList{QStringLiteral("Unhandled failure: Relaying /: %1 (fetching "
                                        "http://127.0.0.1:%2/?)")
                             .arg(cause)
                             .arg(proxy.port())});
    const QList<FakeServiceCheck::Request> checks = proxy.serviceCheck.requests.mid(checksBefore);
    QCOMPARE(checks.size(), checkedAgain ? 1 : 0);
    if (checkedAgain) {
        QCOMPARE(checks.first().kind, CheckKind::Recheck);
        QCOMPARE(checks.first().instance.port, std::optional(proxy.port()));
    }
}

QTEST_GUILESS_MAIN(ProxyFaultsTest)
#include "ProxyFaultsTest.moc"
