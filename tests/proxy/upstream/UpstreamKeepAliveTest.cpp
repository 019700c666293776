// SPDX-License-Identifier: MIT

#include "common/Pending.h"
#include "proxy/upstream/GzipCompress.h"
#include "proxy/upstream/OutcomeText.h"
#include "proxy/upstream/UpstreamFetch.h"
#include "proxy/upstream/UpstreamPool.h"
#include "support/KeepAliveUpstream.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Fetches that keep their connections in a pool, against a service that
// keeps connections open as HTTP servers do: what is reused, what is closed,
// the one retry of a reused connection that the service closed meanwhile,
// the pool's bounds and its timer.
class UpstreamKeepAliveTest : public QObject
{
    Q_OBJECT
private slots:
    void reusesItsConnection_data();
    void reusesItsConnection();
    void closesWhatItCannotReuse_data();
    void closesWhatItCannotReuse();
    void redirectClosesItsConnection();
    void retriesOnceOnAFreshConnection_data();
    void retriesOnceOnAFreshConnection();
    void failsWhenTheFreshConnectionFailsToo();
    void abortedOrUnfinishedFetchIsNotKept_data();
    void abortedOrUnfinishedFetchIsNotKept();
    void keepsAtMostItsBound();
    void closesIdleConnectionsBeforeTheService();
    void dropsAConnectionTheServiceCloses();
    void followsTheServedPort();
    void windowFetchesKeepNothing();
};

namespace {

Outcome<QString> outcomeWhenFinished(const QFuture<QString> &future)
{
    QDeadlineTimer deadline(10s);
    while (!future.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return outcomeOf(future);
}

FetchOptions pooled(UpstreamPool &pool)
{
    FetchOptions options;
    options.pool = &pool;
    return options;
}

Outcome<QString> fetch(quint16 port, const FetchOptions &options, const QString &path = u"/"_s)
{
    return outcomeWhenFinished(fetchUpstream(port, path, QString(), options));
}

qsizetype timersOf(QObject *object)
{
    return QAbstractEventDispatcher::instance()->registeredTimers(object).size();
}

QByteArray chunked(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
           QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
}

} // namespace

void UpstreamKeepAliveTest::reusesItsConnection_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");

    QTest::newRow("content-length") << KeepAliveUpstream::response(200, "sized") << u"sized"_s;
    QTest::newRow("chunked") << chunked("in chunks") << u"in chunks"_s;
    QTest::newRow("gzip") << KeepAliveUpstream::response(200, gzipCompress("packed"),
                                                         {{"content-encoding", "gzip"}})
                          << u"packed"_s;
    QTest::newRow("404") << KeepAliveUpstream::response(404, "not here") << u"not here"_s;
    QTest::newRow("interim reply first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + KeepAliveUpstream::response(200, "final")
        << u"final"_s;
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 3\r\n\r\nold")
        << u"old"_s;
}

void UpstreamKeepAliveTest::reusesItsConnection()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);

    KeepAliveUpstream upstream;
    upstream.respondWith(answer);
    UpstreamPool pool;
    pool.serve(upstream.port());
    for (int round = 0; round < 3; ++round) {
        const Outcome<QString> outcome = fetch(upstream.port(), pooled(pool));
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
        QCOMPARE(*outcome.value, text);
        QCOMPARE(pool.idleCount(), 1);
    }
    QCOMPARE(upstream.requests.size(), 3);
    QCOMPARE(upstream.connectionCount, 1);
    QCOMPARE(upstream.requests.last().connection, 0);
}

void UpstreamKeepAliveTest::closesWhatItCannotReuse_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error"); // null when the fetch succeeds

    QTest::newRow("connection: close")
        << KeepAliveUpstream::response(200, "last", {{"connection", "close"}}) << QString();
    QTest::newRow("close among other options")
        << KeepAliveUpstream::response(200, "last", {{"Connection", "keep-alive, Close"}})
        << QString();
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nold")
                              << QString();
    QTest::newRow("bytes after the answer")
        << KeepAliveUpstream::response(200, "ok") + "HTTP/1.1 200 OK\r\n"
        << QString();
    QTest::newRow("a second answer after it")
        << KeepAliveUpstream::response(200, "ok") + KeepAliveUpstream::response(200, "unasked")
        << QString();
    QTest::newRow("invalid UTF-8")
        << KeepAliveUpstream::response(200, "\xc3\x28", {{"content-type", "application/json"}})
        << u"Body is not valid UTF-8"_s;
    QTest::newRow("invalid content type")
        << KeepAliveUpstream::response(200, "x", {{"content-type", "text/plain;"}})
        << u"Invalid content type"_s;
}

void UpstreamKeepAliveTest::closesWhatItCannotReuse()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);

    KeepAliveUpstream upstream;
    UpstreamPool pool;
    pool.serve(upstream.port());
    // Kept first: the connection that gets the answer below is a reused one.
    QVERIFY(fetch(upstream.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 1);

    upstream.respondWith(answer);
    const Outcome<QString> outcome = fetch(upstream.port(), pooled(pool));
    if (error.isNull()) {
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
    } else {
        QVERIFY(!outcome.ok());
        QVERIFY2(outcome.failure->message().startsWith(error),
                 qPrintable(outcome.failure->message()));
    }
    QCOMPARE(upstream.requests.size(), 2);
    QCOMPARE(pool.idleCount(), 0);
    QTRY_COMPARE(upstream.openConnections(), 0);

    // The next fetch has a connection of its own, and keeps that one.
    upstream.respondWith(KeepAliveUpstream::response(200, "fresh"));
    QCOMPARE(fetch(upstream.port(), pooled(pool)).value.value_or(QString()), u"fresh"_s);
    QCOMPARE(upstream.requests.last().connection, 1);
    QCOMPARE(pool.idleCount(), 1);
}

void UpstreamKeepAliveTest::redirectClosesItsConnection()
{
    KeepAliveUpstream upstream;
    upstream.setResponder([](const QByteArray &head) {
        if (head.startsWith("GET /? "))
            return KeepAliveUpstream::response(302, "", {{"location", "/moved"}});
        return KeepAliveUpstream::response(200, "moved");
    });
    UpstreamPool pool;
    pool.serve(upstream.port());
    QCOMPARE(fetch(upstream.port(), pooled(pool)).value.value_or(QString()), u"moved"_s);
    // The redirect's connection closes; the answer's is kept.
    QCOMPARE(upstream.connectionCount, 2);
    QCOMPARE(pool.idleCount(), 1);
    QTRY_COMPARE(upstream.openConnections(), 1);
    QCOMPARE(fetch(upstream.port(), pooled(pool)).value.value_or(QString()), u"moved"_s);
    QCOMPARE(upstream.requests.at(2).connection, 1);
}

void UpstreamKeepAliveTest::retriesOnceOnAFreshConnection_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("closed while idle") << u"closed"_s;
    QTest::newRow("closed when the request came") << u"silent"_s;
    QTest::newRow("408 as it closes") << u"408"_s;
}

void UpstreamKeepAliveTest::retriesOnceOnAFreshConnection()
{
    QFETCH(QString, how);

    KeepAliveUpstream upstream;
    upstream.setResponder([&](const QByteArray &) {
        // The second request meets the connection's end; any other is answered.
        if (upstream.requests.size() == 2 && how == u"silent"_s)
            return QByteArray();
        if (upstream.requests.size() == 2 && how == u"408"_s) {
            upstream.closeAfter.append(1);
            return KeepAliveUpstream::response(408, "idle too long", {{"connection", "close"}});
        }
        return KeepAliveUpstream::response(200, "answer " +
                                                    QByteArray::number(upstream.requests.size()));
    });
    UpstreamPool pool;
    pool.serve(upstream.port());
    QCOMPARE(fetch(upstream.port(), pooled(pool)).value.value_or(QString()), u"answer 1"_s);
    QCOMPARE(pool.idleCount(), 1);

    // Closed before the pool could hear of it: the fetch below takes the
    // connection in the same turn of the loop.
    if (how == u"closed"_s)
        upstream.closeAll();
    const Outcome<QString> outcome = fetch(upstream.port(), pooled(pool));
    QVERIFY2(outcome.ok(), failureText(outcome).constData());
    const int answered = how == u"closed"_s ? 2 : 3; // the closed one never read the request
    QCOMPARE(*outcome.value, u"answer %1"_s.arg(answered));
    QCOMPARE(upstream.requests.size(), answered);
    QCOMPARE(upstream.connectionCount, 2);
    QCOMPARE(upstream.requests.last().connection, 1);
    QCOMPARE(pool.idleCount(), 1);
    QTRY_COMPARE(upstream.openConnections(), 1);
}

void UpstreamKeepAliveTest::failsWhenTheFreshConnectionFailsToo()
{
    KeepAliveUpstream upstream;
    UpstreamPool pool;
    pool.serve(upstream.port());
    QVERIFY(fetch(upstream.port(), pooled(pool)).ok());

    // Every connection closes on its next request: one retry, then the failure.
    upstream.respondWith(QByteArray());
    const Outcome<QString> outcome = fetch(upstream.port(), pooled(pool));
    QVERIFY(!outcome.ok());
    QVERIFY2(
        outcome.failure->message().startsWith(u"Connection closed before the reply was complete"_s),
        qPrintable(outcome.failure->message()));
    QCOMPARE(upstream.requests.size(), 3);
    QCOMPARE(upstream.connectionCount, 2);
    QCOMPARE(pool.idleCount(), 0);
}

void UpstreamKeepAliveTest::abortedOrUnfinishedFetchIsNotKept_data()
{
    QTest::addColumn<QByteArray>("answer"); // null: held back
    QTest::addColumn<bool>("abort");        // else the fetch runs to its end
    QTest::addColumn<QString>("error");

    QTest::newRow("aborted while waiting") << QByteArray() << true << QString();
    QTest::newRow("aborted mid-answer")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc") << true << QString();
    QTest::newRow("timed out while waiting") << QByteArray() << false << u"Timed out"_s;
    QTest::newRow("timed out mid-answer")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc") << false
        << u"Timed out"_s;
    QTest::newRow("cut mid-answer")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc!") << false
        << u"Connection closed before the reply was complete"_s;
}

void UpstreamKeepAliveTest::abortedOrUnfinishedFetchIsNotKept()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, abort);
    QFETCH(QString, error);

    KeepAliveUpstream upstream;
    UpstreamPool pool;
    pool.serve(upstream.port());
    QVERIFY(fetch(upstream.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 1);
    QCOMPARE(upstream.openConnections(), 1);

    // The cut answer ends with "!", after which the service closes.
    const bool cut = answer.endsWith('!');
    upstream.holdReplies = answer.isNull();
    upstream.respondWith(cut ? answer.chopped(1) : answer);
    if (cut)
        upstream.closeAfter.append(1);
    FetchOptions options = pooled(pool);
    options.timeout = 300ms;
    std::optional<Outcome<QByteArray>> outcome;
    PendingFetch pending = fetchUpstreamUtf8(upstream.port(), u"/"_s, QString(), options,
                                             [&](Outcome<QByteArray> got) { outcome = got; });
    QTRY_COMPARE(upstream.requests.size(), 2);
    QCOMPARE(upstream.requests.last().connection, 0);
    if (abort) {
        QTest::qWait(50); // what was answered has arrived
        pending.abort();
    } else {
        QTRY_VERIFY(outcome.has_value());
        QVERIFY(!outcome->ok());
        QVERIFY2(outcome->failure->message().startsWith(error),
                 qPrintable(outcome->failure->message()));
    }
    QTRY_COMPARE(upstream.openConnections(), 0);
    QCOMPARE(pool.idleCount(), 0);
    QCOMPARE(upstream.connectionCount, 1);
}

void UpstreamKeepAliveTest::keepsAtMostItsBound()
{
    KeepAliveUpstream upstream;
    upstream.holdReplies = true;
    UpstreamPool pool(nullptr, 4);
    pool.serve(upstream.port());
    QList<QFuture<QString>> fetches;
    for (int i = 0; i < 10; ++i)
        fetches.append(fetchUpstream(upstream.port(), u"/"_s, QString(), pooled(pool)));
    QTRY_COMPARE(upstream.requests.size(), 10);
    QCOMPARE(upstream.connectionCount, 10);
    for (int i = 0; i < 10; ++i)
        upstream.release(i);
    for (const QFuture<QString> &done : fetches)
        QVERIFY(outcomeWhenFinished(done).ok());
    QCOMPARE(pool.idleCount(), 4);
    QTRY_COMPARE(upstream.openConnections(), 4);
}

void UpstreamKeepAliveTest::closesIdleConnectionsBeforeTheService()
{
    KeepAliveUpstream upstream; // closes idle connections after 5 s
    upstream.holdReplies = true;
    UpstreamPool pool(nullptr, UpstreamPool::defaultMaxIdle, 300ms);
    pool.serve(upstream.port());
    QCOMPARE(timersOf(&pool), 0);
    QList<QFuture<QString>> fetches;
    for (int i = 0; i < 3; ++i)
        fetches.append(fetchUpstream(upstream.port(), u"/"_s, QString(), pooled(pool)));
    QTRY_COMPARE(upstream.requests.size(), 3);
    QCOMPARE(timersOf(&pool), 0);
    QElapsedTimer idle;
    idle.start();
    for (int i = 0; i < 3; ++i)
        upstream.release(i);
    for (const QFuture<QString> &done : fetches)
        QVERIFY(outcomeWhenFinished(done).ok());
    QCOMPARE(pool.idleCount(), 3);
    QCOMPARE(timersOf(&pool), 1); // one for all three

    QTRY_COMPARE_WITH_TIMEOUT(upstream.openConnections(), 0, 3000);
    QVERIFY2(idle.elapsed() < 4000, qPrintable(u"closed after %1 ms"_s.arg(idle.elapsed())));
    QCOMPARE(pool.idleCount(), 0);
    QCOMPARE(timersOf(&pool), 0);
}

void UpstreamKeepAliveTest::dropsAConnectionTheServiceCloses()
{
    KeepAliveUpstream upstream;
    upstream.idleTimeout = 200ms;
    UpstreamPool pool(nullptr, UpstreamPool::defaultMaxIdle, 30s);
    pool.serve(upstream.port());
    QVERIFY(fetch(upstream.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 1);
    QCOMPARE(timersOf(&pool), 1);

    // Heard at once, not at the next fetch: nothing is left to wait for.
    QTRY_COMPARE(pool.idleCount(), 0);
    QCOMPARE(timersOf(&pool), 0);
    QVERIFY(fetch(upstream.port(), pooled(pool)).ok());
    QCOMPARE(upstream.requests.size(), 2);
    QCOMPARE(upstream.requests.last().connection, 1);
}

void UpstreamKeepAliveTest::followsTheServedPort()
{
    KeepAliveUpstream first;
    KeepAliveUpstream second;
    UpstreamPool pool;

    // Nothing is kept until a port is served, nor for another port.
    QVERIFY(fetch(first.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 0);
    QTRY_COMPARE(first.openConnections(), 0);
    pool.serve(first.port());
    QVERIFY(fetch(first.port(), pooled(pool)).ok());
    QVERIFY(fetch(second.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 1);
    QTRY_COMPARE(second.openConnections(), 0);
    QCOMPARE(first.openConnections(), 1);

    // The port moves: the old one's connection closes.
    pool.serve(second.port());
    QCOMPARE(pool.idleCount(), 0);
    QTRY_COMPARE(first.openConnections(), 0);
    QVERIFY(fetch(second.port(), pooled(pool)).ok());
    QCOMPARE(pool.idleCount(), 1);

    // The service goes: nothing is kept.
    pool.serve(std::nullopt);
    QCOMPARE(pool.idleCount(), 0);
    QTRY_COMPARE(second.openConnections(), 0);
    QCOMPARE(timersOf(&pool), 0);
}

void UpstreamKeepAliveTest::windowFetchesKeepNothing()
{
    KeepAliveUpstream upstream;
    for (int round = 0; round < 2; ++round) {
        QVERIFY(fetch(upstream.port(), FetchOptions()).ok());
        // Closed by the fetch itself, before it delivered.
        QTRY_COMPARE(upstream.openConnections(), 0);
    }
    QCOMPARE(upstream.connectionCount, 2);
}

QTEST_MAIN(UpstreamKeepAliveTest)
#include "UpstreamKeepAliveTest.moc"
