// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamFetch.h"
#include "common/Pending.h"
#include "proxy/upstream/GzipCompress.h"
#include "proxy/upstream/OutcomeText.h"
#include "support/TestUpstream.h"

#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class UpstreamFetchTest : public QObject
{
    Q_OBJECT
private slots:
    void sendsRequest_data();
    void sendsRequest();
    void readsReply_data();
    void readsReply();
    void completesOnKeptOpenConnection();
    void refusesUnsafeTarget_data();
    void refusesUnsafeTarget();
    void failsWhenNothingListens();
    void timesOut();
    void abortedFetchClosesAndStaysSilent_data();
    void abortedFetchClosesAndStaysSilent();
    void handleRulesFailureBeforeSending_data();
    void handleRulesFailureBeforeSending();
    void fetchesSideBySide();
    void followsRedirects_data();
    void followsRedirects();
    void redirectChains_data();
    void redirectChains();
    void redirectsToAnotherPort();
};

namespace {

Outcome<QString> outcomeWhenFinished(const QFuture<QString> &future)
{
    // QTRY_VERIFY returns from a void function only; spin the loop by hand.
    QDeadlineTimer deadline(10s);
    while (!future.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return outcomeOf(future);
}

QByteArray expectedHead(const QByteArray &target, quint16 port)
{
    return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\naccept-encoding: gzip\r\nuser-agent: Portlantern/" PORTLANTERN_VERSION "\r\n\r\n";
}

QByteArray targetOf(const QByteArray &head)
{
    return head.split(' ').value(1);
}

QString fetchedFrom(quint16 port, const QString &target = u"/?"_s)
{
    return u" (fetching http://127.0.0.1:%1%2)"_s.arg(port).arg(target);
}

} // namespace

void UpstreamFetchTest::sendsRequest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("root") << u"/"_s << u""_s << QByteArray("/?");
    QTest::newRow("empty path") << u""_s << u"a=1"_s << QByteArray("/?a=1");
    QTest::newRow("path without query") << u"/info"_s << u""_s << QByteArray("/info?");
    QTest::newRow("path and query") << u"/a/b"_s << u"x=1&y=2"_s << QByteArray("/a/b?x=1&y=2");
    QTest::newRow("escapes as they are")
        << u"/%7Efoo/caf%C3%A9"_s << u"q=%20"_s << QByteArray("/%7Efoo/caf%C3%A9?q=%20");
}

void UpstreamFetchTest::sendsRequest()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QByteArray, target);

    TestUpstream upstream;
    const Outcome<QString> outcome =
        outcomeWhenFinished(fetchUpstream(upstream.port(), path, query));
    QVERIFY2(outcome.ok(), failureText(outcome).constData());
    QCOMPARE(*outcome.value, u"ok"_s);
    QCOMPARE(upstream.requestHeads, QList<QByteArray>{expectedHead(target, upstream.port())});
}

void UpstreamFetchTest::readsReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");  // null when the fetch fails
    QTest::addColumn<QString>("error"); // how the failure starts

    const QByteArray json = "{\"DESCRIPTION\":\"caf\xc3\xa9\"}";
    const auto ok = [](const QByteArray &body, const TestUpstream::Headers &headers = {}) {
        return TestUpstream::response(200, body, headers);
    };
    // The body in two chunks, the second one three bytes long.
    const auto chunked = [](const QByteArray &body, const QByteArray &headers = {}) {
        return "HTTP/1.1 200 OK\r\n" + headers + "transfer-encoding: chunked\r\n\r\n" +
               QByteArray::number(body.size() - 3, 16) + "\r\n" + body.chopped(3) + "\r\n3\r\n" +
               body.right(3) + "\r\n0\r\n\r\n";
    };

    QTest::newRow("404 body") << TestUpstream::response(404, "not found") << u"not found"_s
                              << QString();
    QTest::newRow("500 body") << TestUpstream::response(500, "broken") << u"broken"_s << QString();
    QTest::newRow("empty body") << ok("") << u""_s << QString();
    QTest::newRow("no content type is Latin-1") << ok("\xc3\xa9") << u"\u00c3\u00a9"_s << QString();
    QTest::newRow("JSON without charset is UTF-8")
        << ok(json, {{"Content-Type", "application/json"}}) << u"{\"DESCRIPTION\":\"caf\u00e9\"}"_s
        << QString();
    QTest::newRow("charset UTF-8 quoted")
        << ok("\xc3\xa9", {{"content-type", "text/plain; charset=\"UTF-8\""}}) << u"\u00e9"_s
        << QString();
    QTest::newRow("content type with trailing semicolon")
        << ok("fine", {{"content-type", "text/plain;"}}) << QString()
        << u"Invalid content type \"text/plain;\""_s;
    QTest::newRow("two content types")
        << ok("fine", {{"content-type", "text/plain"}, {"content-type", "text/html"}}) << QString()
        << u"Invalid content type \"text/plain,text/html\""_s;
    QTest::newRow("invalid UTF-8")
        << ok("\xc3\x28", {{"content-type", "text/plain; charset=utf-8"}}) << QString()
        << u"Body is not valid UTF-8"_s;
    QTest::newRow("0x80 under us-ascii")
        << ok("\x80", {{"content-type", "text/plain; charset=us-ascii"}}) << QString()
        << u"Body is not valid US-ASCII"_s;
    QTest::newRow("gzip") << ok(gzipCompress(json), {{"Content-Encoding", "gzip"},
                                                     {"content-type", "application/json"}})
                          << u"{\"DESCRIPTION\":\"caf\u00e9\"}"_s << QString();
    QTest::newRow("gzip, chunked") << chunked(gzipCompress("packed"), "content-encoding: gzip\r\n")
                                   << u"packed"_s << QString();
    QTest::newRow("corrupt gzip") << ok("not gzip at all", {{"content-encoding", "gzip"}})
                                  << QString() << u"Corrupt gzip body"_s;
    QTest::newRow("gzip cut short")
        << ok(gzipCompress(json).chopped(6), {{"content-encoding", "gzip"}}) << QString()
        << u"Corrupt gzip body: it ends too early"_s;
    QTest::newRow("chunked") << chunked("in two chunks") << u"in two chunks"_s << QString();
    QTest::newRow("read until close")
        << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nto the end") << u"to the end"_s
        << QString();
    QTest::newRow("interim reply first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + TestUpstream::response(200, "final") << u"final"_s
        << QString();
    QTest::newRow("status 099") << QByteArray("HTTP/1.1 099 Odd\r\ncontent-length: 2\r\n\r\nno")
                                << QString() << u"Invalid status code 99."_s;
    QTest::newRow("status 42") << QByteArray("HTTP/1.1 42 Odd\r\n\r\n") << QString()
                               << u"Invalid status code 42."_s;
    QTest::newRow("negative content length")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\nno") << QString()
        << u"Invalid content length -1."_s;
    QTest::newRow("cut mid-body") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc")
                                  << QString()
                                  << u"Connection closed before the reply was complete"_s;
    QTest::newRow("cut mid-chunk")
        << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\na\r\nabc") << QString()
        << u"Connection closed before the reply was complete"_s;
    QTest::newRow("cut in the head") << QByteArray("HTTP/1.1 200 OK\r\ncontent-le") << QString()
                                     << u"Connection closed before the reply was complete"_s;
    QTest::newRow("closed without a reply")
        << QByteArray() << QString() << u"Connection closed before the reply was complete"_s;
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << QString()
                              << u"Invalid HTTP reply"_s;
}

void UpstreamFetchTest::readsReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    QFETCH(QString, error);

    TestUpstream upstream;
    upstream.respondWith(reply);
    const Outcome<QString> outcome = outcomeWhenFinished(fetchUpstream(upstream.port(), "/", ""));
    if (!text.isNull()) {
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
        QCOMPARE(*outcome.value, text);
    } else {
        QVERIFY2(!outcome.ok(), qPrintable(outcome.value.value_or(QString())));
        const QString message = outcome.failure->message();
        QVERIFY2(message.startsWith(error), qPrintable(message));
        QVERIFY2(message.endsWith(fetchedFrom(upstream.port())), qPrintable(message));
        QCOMPARE(outcome.failure->kind(), Failure::Kind::Other);
    }
}

void UpstreamFetchTest::completesOnKeptOpenConnection()
{
    TestUpstream upstream;
    upstream.closeAfterReply = false;
    upstream.respondWith("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nkept");
    const Outcome<QString> outcome = outcomeWhenFinished(fetchUpstream(upstream.port(), "/", ""));
    QVERIFY2(outcome.ok(), failureText(outcome).constData());
    QCOMPARE(*outcome.value, u"kept"_s);
    // The fetch closes the connection itself; the service never does here.
    QTRY_COMPARE(upstream.openConnections(), 0);
}

void UpstreamFetchTest::refusesUnsafeTarget_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");

    QTest::newRow("header smuggled in path") << u"/a\r\nx-evil: 1"_s << u""_s;
    QTest::newRow("space in query") << u"/"_s << u"a=1 HTTP/1.1"_s;
    QTest::newRow("fragment") << u"/a#b"_s << u""_s;
}

void UpstreamFetchTest::refusesUnsafeTarget()
{
    QFETCH(QString, path);
    QFETCH(QString, query);

    TestUpstream upstream;
    const QFuture<QString> future = fetchUpstream(upstream.port(), path, query);
    const Outcome<QString> outcome = outcomeWhenFinished(future);
    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.failure->message().startsWith(u"Refusing to send request target"_s),
             qPrintable(outcome.failure->message()));
    QVERIFY2(outcome.failure->message().contains(
                 u"(fetching http://127.0.0.1:%1/"_s.arg(upstream.port())),
             qPrintable(outcome.failure->message()));
    QCOMPARE(upstream.connectionCount, 0);
}

void UpstreamFetchTest::failsWhenNothingListens()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    server.close();

    const Outcome<QString> outcome = outcomeWhenFinished(fetchUpstream(port, "/info", ""));
    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.failure->message().startsWith(u"Connection failed: "_s),
             qPrintable(outcome.failure->message()));
    QVERIFY2(outcome.failure->message().endsWith(fetchedFrom(port, u"/info?"_s)),
             qPrintable(outcome.failure->message()));
}

void UpstreamFetchTest::timesOut()
{
    TestUpstream upstream;
    upstream.holdReplies = true;
    FetchOptions options;
    options.timeout = 200ms;
    const Outcome<QString> outcome =
        outcomeWhenFinished(fetchUpstream(upstream.port(), "/", "", options));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.failure->kind(), Failure::Kind::TimedOut);
    QCOMPARE(outcome.failure->message(),
             u"Timed out after 200 ms"_s + fetchedFrom(upstream.port()));
    QCOMPARE(upstream.requestHeads.size(), 1);
    QTRY_COMPARE(upstream.openConnections(), 0);
}

void UpstreamFetchTest::abortedFetchClosesAndStaysSilent_data()
{
    QTest::addColumn<bool>("dropHandle"); // instead of calling abort()
    QTest::addColumn<bool>("afterRedirect");
    QTest::newRow("aborted") << false << false;
    QTest::newRow("handle dropped") << true << false;
    QTest::newRow("aborted after a redirect") << false << true;
}

void UpstreamFetchTest::abortedFetchClosesAndStaysSilent()
{
    QFETCH(bool, dropHandle);
    QFETCH(bool, afterRedirect);
    TestUpstream upstream;
    upstream.holdReplies = true;
    upstream.setResponder([](const QByteArray &head) {
        if (targetOf(head) == "/?")
            return TestUpstream::response(302, "", {{"location", "/moved"}});
        return TestUpstream::response(200, "late");
    });
    FetchOptions options;
    options.timeout = 1500ms;
    int calls = 0;
    auto fetch = std::make_unique<PendingFetch>(fetchUpstreamUtf8(
        upstream.port(), "/", "", options, [&calls](Outcome<QByteArray>) { ++calls; }));
    QTRY_COMPARE(upstream.requestHeads.size(), 1);
    if (afterRedirect) {
        upstream.release(0);
        QTRY_COMPARE(upstream.requestHeads.size(), 2);
    }
    QVERIFY(fetch->pending());
    QCOMPARE(upstream.openConnections(), 1);

    if (dropHandle) {
        fetch.reset();
    } else {
        fetch->abort();
        QVERIFY(!fetch->pending());
    }
    // Closed at once, not at the time limit; and nothing is delivered, not
    // even the time-out once its time has passed.
    QTRY_COMPARE_WITH_TIMEOUT(upstream.openConnections(), 0, 1000);
    QTest::qWait(1000);
    QCOMPARE(calls, 0);
    QCOMPARE(upstream.requestHeads.size(), afterRedirect ? 2 : 1);
}

void UpstreamFetchTest::handleRulesFailureBeforeSending_data()
{
    QTest::addColumn<bool>("moveHandle");
    QTest::addColumn<bool>("abortFetch");

    QTest::newRow("kept") << false << false;
    QTest::newRow("aborted") << false << true;
    QTest::newRow("moved, then kept") << true << false;
    QTest::newRow("moved, then aborted") << true << true;
}

// A target refused before anything is sent fails on a later round of the
// loop; the handle, wherever it was moved to, still aborts it until then.
void UpstreamFetchTest::handleRulesFailureBeforeSending()
{
    QFETCH(bool, moveHandle);
    QFETCH(bool, abortFetch);
    TestUpstream upstream;
    int calls = 0;
    QString message;
    PendingFetch first = fetchUpstreamUtf8(upstream.port(), u"/a#b"_s, QString(), {},
                                           [&](Outcome<QByteArray> outcome) {
                                               ++calls;
                                               if (!outcome.ok())
                                                   message = outcome.failure->message();
                                           });
    QCOMPARE(calls, 0);
    QVERIFY(first.pending());
    PendingFetch moved;
    PendingFetch &handle = moveHandle ? moved : first;
    if (moveHandle) {
        moved = std::move(first);
        QVERIFY(!first.pending());
        QVERIFY(moved.pending());
    }
    if (abortFetch)
        handle.abort();
    QTest::qWait(200);
    QCOMPARE(calls, abortFetch ? 0 : 1);
    QVERIFY(!handle.pending());
    if (!abortFetch)
        QVERIFY2(message.startsWith(u"Refusing to send request target"_s), qPrintable(message));
    QCOMPARE(upstream.connectionCount, 0);
}

void UpstreamFetchTest::fetchesSideBySide()
{
    TestUpstream upstream;
    upstream.holdReplies = true;
    upstream.setResponder([](const QByteArray &head) {
        return TestUpstream::response(200, "answer to " + targetOf(head));
    });
    const QFuture<QString> first = fetchUpstream(upstream.port(), "/first", "");
    const QFuture<QString> second = fetchUpstream(upstream.port(), "/second", "");
    QTRY_COMPARE(upstream.requestHeads.size(), 2);

    const int secondRequest = targetOf(upstream.requestHeads[0]) == "/second?" ? 0 : 1;
    upstream.release(secondRequest);
    QTRY_VERIFY(second.isFinished());
    QVERIFY(!first.isFinished());
    QCOMPARE(outcomeOf(second).value.value_or(QString()), u"answer to /second?"_s);

    upstream.release(1 - secondRequest);
    QCOMPARE(outcomeWhenFinished(first).value.value_or(QString()), u"answer to /first?"_s);
    QCOMPARE(upstream.connectionCount, 2);
}

void UpstreamFetchTest::followsRedirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location"); // null for none
    QTest::addColumn<QString>("text");        // null when the fetch fails
    QTest::addColumn<QString>("error");

    for (int status : {301, 302, 303, 307, 308}) {
        QTest::addRow("%d", status)
            << status << QByteArray("/moved") << u"at /moved"_s << QString();
    }
    QTest::newRow("300 is no redirect") << 300 << QByteArray("/moved") << u"at /?"_s << QString();
    QTest::newRow("relative location")
        << 302 << QByteArray("moved?x=1") << u"at /moved?x=1"_s << QString();
    QTest::newRow("no location") << 302 << QByteArray() << QString()
                                 << u"Redirect (status 302) without a location"_s;
    QTest::newRow("back to the start") << 302 << QByteArray("/?") << QString()
                                       << u"Redirect loop: http://127.0.0.1:%1/? was visited "
                                          u"already"_s;
    QTest::newRow("other host") << 302 << QByteArray("http://example.com/") << QString()
                                << u"Refusing to follow a redirect to http://example.com/"_s;
    QTest::newRow("https") << 307 << QByteArray("https://127.0.0.1/") << QString()
                           << u"Refusing to follow a redirect to https://127.0.0.1/"_s;
}

void UpstreamFetchTest::followsRedirects()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QString, text);
    QFETCH(QString, error);

    TestUpstream upstream;
    upstream.setResponder([&](const QByteArray &head) {
        const QByteArray target = targetOf(head);
        if (target != "/?")
            return TestUpstream::response(200, "at " + target);
        TestUpstream::Headers headers;
        if (!location.isNull())
            headers.append({"Location", location});
        return TestUpstream::response(status, "at " + target, headers);
    });
    const Outcome<QString> outcome = outcomeWhenFinished(fetchUpstream(upstream.port(), "/", ""));
    if (!text.isNull()) {
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
        QCOMPARE(*outcome.value, text);
    } else {
        QVERIFY(!outcome.ok());
        const QString message = outcome.failure->message();
        QVERIFY2(message.startsWith(error.arg(upstream.port())), qPrintable(message));
        QVERIFY2(message.endsWith(fetchedFrom(upstream.port())), qPrintable(message));
    }
}

void UpstreamFetchTest::redirectChains_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("redirects"); // how many the service sends before it answers
    QTest::addColumn<QString>("error"); // null when the fetch succeeds

    QTest::newRow("5 redirects") << QByteArray("/hop/0") << 5 << QString();
    QTest::newRow("6 redirects") << QByteArray("/hop/0") << 6
                                 << u"Too many redirects: more than 5 (fetching "
                                    u"http://127.0.0.1:%1/hop/0?, redirected to "
                                    u"http://127.0.0.1:%1/hop/5)"_s;
    // /hop/3 leads back to /hop/2, which was visited.
    QTest::newRow("revisit") << QByteArray("/hop/1") << 5
                             << u"Redirect loop: http://127.0.0.1:%1/hop/2 was visited already "
                                u"(fetching http://127.0.0.1:%1/hop/1?, redirected to "
                                u"http://127.0.0.1:%1/hop/3)"_s;
}

void UpstreamFetchTest::redirectChains()
{
    QFETCH(QByteArray, start);
    QFETCH(int, redirects);
    QFETCH(QString, error);
    const bool loops = QTest::currentDataTag() == QByteArray("revisit");

    // /hop/N redirects to /hop/N+1 until /hop/<redirects> answers.
    TestUpstream upstream;
    upstream.setResponder([&](const QByteArray &head) {
        const QByteArray target = targetOf(head);
        const int hop = target.mid(5).chopped(target.endsWith('?') ? 1 : 0).toInt();
        if (hop == redirects)
            return TestUpstream::response(200, "arrived at " + target);
        const int next = loops && hop == 3 ? 2 : hop + 1;
        return TestUpstream::response(302, "", {{"location", "/hop/" + QByteArray::number(next)}});
    });
    const Outcome<QString> outcome =
        outcomeWhenFinished(fetchUpstream(upstream.port(), QString::fromLatin1(start), ""));

    if (error.isNull()) {
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
        QCOMPARE(*outcome.value, u"arrived at /hop/5"_s);
        QCOMPARE(upstream.requestHeads.last(), expectedHead("/hop/5", upstream.port()));
    } else {
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure->message(), error.arg(upstream.port()));
    }
    // Every hop is a GET on a connection of its own.
    QCOMPARE(upstream.connectionCount, upstream.requestHeads.size());
}

void UpstreamFetchTest::redirectsToAnotherPort()
{
    TestUpstream there;
    TestUpstream here;
    here.respondWith(TestUpstream::response(
        307, "", {{"location", "http://127.0.0.1:" + QByteArray::number(there.port()) + "/x?y"}}));
    there.respondWith(TestUpstream::response(200, "over there"));

    const Outcome<QString> outcome = outcomeWhenFinished(fetchUpstream(here.port(), "/", ""));
    QVERIFY2(outcome.ok(), failureText(outcome).constData());
    QCOMPARE(*outcome.value, u"over there"_s);
    QCOMPARE(here.requestHeads, QList<QByteArray>{expectedHead("/?", here.port())});
    QCOMPARE(there.requestHeads, QList<QByteArray>{expectedHead("/x?y", there.port())});
}

QTEST_MAIN(UpstreamFetchTest)
#include "UpstreamFetchTest.moc"
