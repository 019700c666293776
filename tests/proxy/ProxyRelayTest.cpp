// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"

#include <QProcess>
#include <QTest>

// Requests relayed through a bound listener on 127.0.0.2 to the scripted
// service on 127.0.0.1, read as raw bytes by the client.
class ProxyRelayTest : public QObject
{
    Q_OBJECT
private slots:
    void relaysPathAndQuery_data();
    void relaysPathAndQuery();
    void framesTheReply_data();
    void framesTheReply();
    void askedContinueGetsItBeforeTheBody();
    void pipelinedRequestWaitsForThePreviousReply();
    void repliesInFetchCompletionOrder();
#if !defined(Q_OS_WIN) // curl is a Linux program here, which Wine cannot start
    void servesCurl();
#endif
};

namespace {

const QString address = QStringLiteral("127.0.0.2");

const QByteArray relayHead = "content-type: text/plain; charset=utf-8\r\n"
                             "x-frame-options: SAMEORIGIN\r\n"
                             "x-content-type-options: nosniff\r\n"
                             "x-xss-protection: 1; mode=block\r\n";

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n\r\n";
}

QByteArray requestLine(const QByteArray &head)
{
    return head.left(head.indexOf("\r\n"));
}

} // namespace

void ProxyRelayTest::relaysPathAndQuery_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("upstreamLine");

    QTest::newRow("root") << QByteArray("/") << QStringList{"/", ""}
                          << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("path and query") << QByteArray("/a/b?x=1&y=2") << QStringList{"/a/b", "x=1&y=2"}
                                    << QByteArray("GET /a/b?x=1&y=2 HTTP/1.1");
    QTest::newRow("normalised") << QByteArray("/a/./b/../%7ec?q=%c3%a9#top")
                                << QStringList{"/a/~c", "q=%C3%A9"}
                                << QByteArray("GET /a/~c?q=%C3%A9 HTTP/1.1");
    QTest::newRow("escaped line break stays escaped")
        << QByteArray("/x%0D%0AHost:%20evil") << QStringList{"/x%0D%0AHost:%20evil", ""}
        << QByteArray("GET /x%0D%0AHost:%20evil? HTTP/1.1");
}

void ProxyRelayTest::relaysPathAndQuery()
{
    QFETCH(QByteArray, target);
    ProxyFixture proxy;
    proxy.upstream.respondWith(TestUpstream::response(200, "hello"));
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));
    proxy.debugLines.clear();

    RawClient client(address, proxy.port());
    client.send(get(target));
    const QList<QByteArray> replies = client.waitForReplies(1);

    QCOMPARE(replies,
             QList<QByteArray>{"HTTP/1.1 200 OK\r\n" + relayHead +
                               "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"});
    QTEST(proxy.debugLines, "lines");
    QCOMPARE(proxy.upstream.requestHeads.size(), 1);
    QTEST(requestLine(proxy.upstream.requestHeads.first()), "upstreamLine");
    QVERIFY(proxy.failureLines.isEmpty());
}

void ProxyRelayTest::framesTheReply_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("serviceAnswer");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<QByteArray>("upstreamLine");

    const QByteArray hello = TestUpstream::response(200, "hello");
    const QByteArray chunkedHello = "HTTP/1.1 200 OK\r\n" + relayHead +
                                    "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";

    QTest::newRow("HTTP/1.1 text goes chunked")
        << get("/") << hello << chunkedHello << true << QByteArray("GET /? HTTP/1.1");
    const QByteArray letters = QByteArray("abcdefghijklmnopqrstuvwxyz").repeated(12); // 312 bytes
    QTest::newRow("chunk size in hexadecimal")
        << get("/") << TestUpstream::response(200, letters)
        << "HTTP/1.1 200 OK\r\n" + relayHead + "transfer-encoding: chunked\r\n\r\n138\r\n" +
               letters + "\r\n0\r\n\r\n"
        << true << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("HTTP/1.0 length in decimal")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << TestUpstream::response(200, letters)
        << "HTTP/1.0 200 OK\r\n" + relayHead + "content-length: 312\r\n\r\n" + letters << false
        << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("empty body has length 0")
        << get("/") << TestUpstream::response(200, "")
        << "HTTP/1.1 200 OK\r\n" + relayHead + "content-length: 0\r\n\r\n"
        << true << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("HTTP/1.0 gets HTTP/1.0, then the close")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << hello
        << "HTTP/1.0 200 OK\r\n" + relayHead + "content-length: 5\r\n\r\nhello" << false
        << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("HTTP/1.0 asking to keep alive is closed too")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << hello
        << "HTTP/1.0 200 OK\r\n" + relayHead + "content-length: 5\r\n\r\nhello" << false
        << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("HTTP/1.1 asking to close")
        << QByteArray("GET / HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n") << hello
        << "HTTP/1.1 200 OK\r\n" + relayHead +
               "transfer-encoding: chunked\r\nconnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        << false << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("HEAD gets the head alone, forwarded as GET")
        << QByteArray("HEAD /h HTTP/1.1\r\nHost: proxy\r\n\r\n") << hello
        << "HTTP/1.1 200 OK\r\n" + relayHead + "transfer-encoding: chunked\r\n\r\n"
        << true << QByteArray("GET /h? HTTP/1.1");
    QTest::newRow("service's 404 becomes 200 with its body")
        << get("/missing") << TestUpstream::response(404, "not found")
        << "HTTP/1.1 200 OK\r\n" + relayHead +
               "transfer-encoding: chunked\r\n\r\n9\r\nnot found\r\n0\r\n\r\n"
        << true << QByteArray("GET /missing? HTTP/1.1");
    QTest::newRow("body without charset read as Latin-1, sent as UTF-8")
        << get("/") << TestUpstream::response(200, "\xc3\xa9")
        << "HTTP/1.1 200 OK\r\n" + relayHead +
               "transfer-encoding: chunked\r\n\r\n4\r\n\xc3\x83\xc2\xa9\r\n0\r\n\r\n"
        << true << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("JSON body passes as UTF-8")
        << get("/")
        << TestUpstream::response(200, "\xc3\xa9", {{"content-type", "application/json"}})
        << "HTTP/1.1 200 OK\r\n" + relayHead +
               "transfer-encoding: chunked\r\n\r\n2\r\n\xc3\xa9\r\n0\r\n\r\n"
        << true << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("never compressed for a client that accepts gzip")
        << QByteArray("GET / HTTP/1.1\r\nHost: proxy\r\nAccept-Encoding: gzip\r\n\r\n") << hello
        << chunkedHello << true << QByteArray("GET /? HTTP/1.1");
    QTest::newRow("POST body dropped, forwarded as GET")
        << QByteArray("POST /p HTTP/1.1\r\nHost: proxy\r\nContent-Length: 5\r\n\r\nabcde") << hello
        << chunkedHello << true << QByteArray("GET /p? HTTP/1.1");
    QTest::newRow("chunked POST body dropped")
        << QByteArray("POST /p HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n")
        << hello << chunkedHello << true << QByteArray("GET /p? HTTP/1.1");
    QTest::newRow("large POST body streamed away")
        << "PUT /big HTTP/1.1\r\nHost: proxy\r\nContent-Length: 8388608\r\n\r\n" +
               QByteArray(8 << 20, 'x')
        << hello << chunkedHello << true << QByteArray("GET /big? HTTP/1.1");
}

void ProxyRelayTest::framesTheReply()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, serviceAnswer);
    QFETCH(QByteArray, reply);
    QFETCH(bool, staysOpen);
    QFETCH(QByteArray, upstreamLine);
    ProxyFixture proxy;
    proxy.upstream.respondWith(serviceAnswer);
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    const bool head = request.startsWith("HEAD");
    RawClient client(address, proxy.port());
    client.send(request);
    QCOMPARE(client.waitForReplies(1, head).value(0), reply);
    QCOMPARE(proxy.upstream.requestHeads.size(), 1);
    const QByteArray upstreamHead = proxy.upstream.requestHeads.first();
    QCOMPARE(requestLine(upstreamHead), upstreamLine);
    QVERIFY(!upstreamHead.toLower().contains("content-length"));
    QVERIFY(!upstreamHead.toLower().contains("transfer-encoding"));

    if (staysOpen) {
        // The same request again on the same connection gets the same reply.
        client.send(request);
        QCOMPARE(client.waitForReplies(2, head), (QList<QByteArray>{reply, reply}));
        QCOMPARE(proxy.upstream.requestHeads.size(), 2);
        QCOMPARE(requestLine(proxy.upstream.requestHeads.at(1)), upstreamLine);
    } else {
        QVERIFY(client.waitClosed());
        QCOMPARE(client.received(), reply);
    }
}

void ProxyRelayTest::askedContinueGetsItBeforeTheBody()
{
    ProxyFixture proxy;
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    RawClient client(address, proxy.port());
    client.send(
        "POST / HTTP/1.1\r\nHost: proxy\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    QCOMPARE(client.waitForReplies(1), QList<QByteArray>{"HTTP/1.1 100 Continue\r\n\r\n"});
    QVERIFY(proxy.upstream.requestHeads.isEmpty());

    client.send("body");
    const QList<QByteArray> replies = client.waitForReplies(2);
    QCOMPARE(replies.size(), 2);
    QVERIFY(replies.at(1).startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(replies.at(1).endsWith("\r\n2\r\nok\r\n0\r\n\r\n"));
}

void ProxyRelayTest::pipelinedRequestWaitsForThePreviousReply()
{
    ProxyFixture proxy;
    proxy.upstream.holdReplies = true;
    proxy.upstream.setResponder(
        [](const QByteArray &head) { return TestUpstream::response(200, requestLine(head)); });
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    // Whether the first reply was released when the second request came.
    bool firstReleased = false;
    std::optional<bool> secondCameAfterFirstReply;
    QObject::connect(&proxy.upstream, &TestUpstream::requestReceived, &proxy.upstream,
                     [&](int request) {
                         if (proxy.upstream.requestHeads.at(request).startsWith("GET /second"))
                             secondCameAfterFirstReply = firstReleased;
                     });

    RawClient pipelining(address, proxy.port());
    pipelining.send(get("/first") + get("/second"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    // Another connection's request goes all the way to the service meanwhile.
    RawClient other(address, proxy.port());
    other.send(get("/other"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 2);
    QCOMPARE(requestLine(proxy.upstream.requestHeads.at(1)), "GET /other? HTTP/1.1");

    firstReleased = true;
    proxy.upstream.release(0);
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 3);
    QCOMPARE(secondCameAfterFirstReply, true);
    proxy.upstream.release(2);
    const QList<QByteArray> replies = pipelining.waitForReplies(2);
    QCOMPARE(replies.size(), 2);
    QVERIFY(replies.at(0).contains("GET /first? HTTP/1.1"));
    QVERIFY(replies.at(1).contains("GET /second? HTTP/1.1"));
}

void ProxyRelayTest::repliesInFetchCompletionOrder()
{
    ProxyFixture proxy;
    proxy.upstream.holdReplies = true;
    proxy.upstream.setResponder(
        [](const QByteArray &head) { return TestUpstream::response(200, requestLine(head)); });
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    RawClient early(address, proxy.port());
    early.send(get("/early"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 1);
    RawClient late(address, proxy.port());
    late.send(get("/late"));
    QTRY_COMPARE(proxy.upstream.requestHeads.size(), 2);

    proxy.upstream.release(1);
    QVERIFY(late.waitForReplies(1).value(0).contains("GET /late? HTTP/1.1"));
    QVERIFY(early.received().isEmpty());
    proxy.upstream.release(0);
    QVERIFY(early.waitForReplies(1).value(0).contains("GET /early? HTTP/1.1"));
}

#if !defined(Q_OS_WIN)
void ProxyRelayTest::servesCurl()
{
    ProxyFixture proxy;
    proxy.upstream.setResponder([](const QByteArray &head) {
        return TestUpstream::response(200, requestLine(head) + "\n");
    });
    QVERIFY(proxy.addService("VRChat", proxy.port()));
    QVERIFY(proxy.start(address));

    const QString base = QStringLiteral("http://%1:%2").arg(address).arg(proxy.port());
    QProcess curl;
    // Two URLs, the second on the kept-open connection (no new connect);
    // --compressed asks for gzip, which the proxy never sends.
    curl.start(QStringLiteral("curl"),
               {"--noproxy", "*", "--silent", "--show-error", "--include", "--compressed",
                "--path-as-is", "--max-time", "20", "--write-out", "%{num_connects}\n",
                base + "/a/b?x=1&y=2", base + "/c/../d"});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
    QCOMPARE(curl.readAllStandardError(), QByteArray());
    QCOMPARE(curl.exitCode(), 0);

    const QByteArray output = curl.readAllStandardOutput();
    const QByteArray reply =
        "HTTP/1.1 200 OK\r\n" + relayHead + "transfer-encoding: chunked\r\n\r\n";
    QCOMPARE(output, reply + "GET /a/b?x=1&y=2 HTTP/1.1\n1\n" + reply + "GET /d? HTTP/1.1\n0\n");
    QCOMPARE(proxy.upstream.requestHeads.size(), 2);
}
#endif

QTEST_GUILESS_MAIN(ProxyRelayTest)
#include "ProxyRelayTest.moc"
