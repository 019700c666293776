// SPDX-License-Identifier: MIT

#include "proxy/ProxyFixture.h"
#include "proxy/RawClient.h"
#include "proxy/upstream/StreamingUpstream.h"
#include "proxy/upstream/UpstreamPool.h"

#include <QFile>
#include <QTest>

using namespace std::chrono_literals;

// Bodies a misbehaving service may send: too large, endless, a gzip bomb, a
// slow drip, a head that never ends. Each ends its own fetch with an error
// reply while memory stays bounded and other requests are served meanwhile;
// each also on a connection the relay's pool kept, which then is never kept
// again.
class UpstreamBodyBoundsTest : public QObject
{
    Q_OBJECT
private slots:
    void bodyOverTheLimitIs502_data();
    void bodyOverTheLimitIs502();
    void gzipBombDoesNotHoldUpOthers();
    void drippingEndlessAnswerTimesOut_data();
    void drippingEndlessAnswerTimesOut();
};

namespace {

const QString address = QStringLiteral("127.0.0.2");
constexpr qsizetype limit = 4 * 1024 * 1024;

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n\r\n";
}

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Restarts the peak of the resident set at what is resident now.
bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Endless pieces of one repeated block.
StreamingUpstream::Generator repeating(QByteArray block, qint64 total = -1)
{
    auto sent = std::make_shared<qint64>(0);
    return [block = std::move(block), total, sent] {
        if (total >= 0 && *sent >= total)
            return QByteArray();
        *sent += block.size();
        return block;
    };
}

QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

const QByteArray &zerosMember()
{
    static const QByteArray member = gzipOfZeros(64 * 1024 * 1024);
    return member;
}

bool completeReply(const RawClient &client)
{
    return completeReplyLength(client.received(), false) > 0;
}

QByteArray getSmall(quint16 port)
{
    RawClient client(address, port);
    client.send(get("/small"));
    return client.waitForReplies(1).value(0);
}

// With a pool, a first small answer leaves its connection idle there, so the
// hostile answer comes on a kept connection.
bool keptBefore(UpstreamPool *pool, quint16 port)
{
    if (!pool)
        return true;
    return getSmall(port).startsWith("HTTP/1.1 200 OK\r\n") && pool->idleCount() == 1;
}

// The hostile connection was not kept: the pool is empty, and the next
// answer comes on a connection of its own, which is kept.
bool notKeptAfter(UpstreamPool *pool, quint16 port)
{
    if (!pool)
        return true;
    if (pool->idleCount() != 0)
        return false;
    return getSmall(port).startsWith("HTTP/1.1 200 OK\r\n") && pool->idleCount() == 1;
}

void addKeptColumn()
{
    QTest::addColumn<bool>("kept"); // through a pool, as the relay fetches
}

} // namespace

void UpstreamBodyBoundsTest::bodyOverTheLimitIs502_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<qint64>("total"); // -1: endless
    addKeptColumn();

    const QByteArray letters(64 * 1024, 'a');
    for (const bool kept : {false, true}) {
        const char *way = kept ? "kept connection" : "connection per fetch";
        QTest::addRow("declared 512 MiB, %s", way)
            << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 536870912\r\n\r\n") << letters
            << qint64(512) * 1024 * 1024 << kept;
        QTest::addRow("endless, until close, %s", way)
            << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n") << letters << qint64(-1)
            << kept;
        QTest::addRow("endless, chunked, %s", way)
            << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n") << chunk(letters)
            << qint64(-1) << kept;
        // 3 MiB of bytes under the limit, but their text in UTF-8 is 6 MiB.
        QTest::addRow("Latin-1 that doubles, %s", way)
            << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 3145728\r\n\r\n")
            << QByteArray(64 * 1024, '\xe9') << qint64(3) * 1024 * 1024 << kept;
        QTest::addRow("gzip bomb, %s", way) << QByteArray("HTTP/1.1 200 OK\r\ncontent-encoding: "
                                                          "gzip\r\n\r\n")
                                            << zerosMember() << qint64(-1) << kept;
    }
}

void UpstreamBodyBoundsTest::bodyOverTheLimitIs502()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, block);
    QFETCH(qint64, total);
    QFETCH(bool, kept);

    StreamingUpstream upstream(head, repeating(block, total));
    UpstreamPool pool;
    pool.serve(upstream.port());
    ProxyOptions options;
    options.fetch.maxBodyBytes = limit;
    if (kept)
        options.fetch.pool = &pool;
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", upstream.port()));
    QVERIFY(proxy.start(address));
    QVERIFY(keptBefore(options.fetch.pool, upstream.port()));

    const qint64 residentBefore = statusKb("VmRSS:");
    QVERIFY2(resetPeakRss(), "cannot reset the peak RSS in /proc/self/clear_refs");
    RawClient client(address, upstream.port());
    client.send(get("/big"));
    const QList<QByteArray> replies = client.waitForReplies(1);
    QCOMPARE(replies.size(), 1);
    QVERIFY2(replies[0].startsWith("HTTP/1.1 502 Bad Gateway\r\n"), replies[0].left(200));
    QTRY_VERIFY(!proxy.failureLines.isEmpty());
    QVERIFY2(proxy.failureLines.last().contains(
                 QStringLiteral("Body larger than the limit of %1 bytes").arg(limit)),
             qPrintable(proxy.failureLines.last()));

    // The body is held once, with room to grow, and read in bounded steps.
    const qint64 peakGrowthKb = statusKb("VmHWM:") - residentBefore;
    QVERIFY2(peakGrowthKb < 8 * limit / 1024,
             qPrintable(QStringLiteral("peak RSS grew by %1 KiB").arg(peakGrowthKb)));
    QVERIFY(notKeptAfter(options.fetch.pool, upstream.port()));
}

void UpstreamBodyBoundsTest::gzipBombDoesNotHoldUpOthers()
{
    // The program's own limits: 64 MiB, decoded in steps.
    ProxyFixture proxy;
    StreamingUpstream upstream(
        "HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\nconnection: close\r\n\r\n",
        repeating(zerosMember(), 16 * zerosMember().size())); // 1 GiB of zeros
    QVERIFY(proxy.addService("VRChat", upstream.port()));
    QVERIFY(proxy.start(address));

    RawClient bomb(address, upstream.port());
    bomb.send(get("/bomb"));
    QTRY_VERIFY(upstream.bytesSent() > 0);
    RawClient other(address, upstream.port());
    other.send(get("/small"));

    QTRY_VERIFY_WITH_TIMEOUT(completeReply(other), 20000);
    // Answered while the bomb was still being inflated.
    QVERIFY(!completeReply(bomb));
    QVERIFY2(other.received().startsWith("HTTP/1.1 200 OK\r\n"), other.received().left(200));
    QVERIFY(other.received().endsWith("\r\n5\r\nsmall\r\n0\r\n\r\n"));

    QTRY_VERIFY_WITH_TIMEOUT(completeReply(bomb), 20000);
    QVERIFY2(bomb.received().startsWith("HTTP/1.1 502 Bad Gateway\r\n"), bomb.received().left(200));
    QVERIFY(proxy.failureLines.last().contains(
        QStringLiteral("Body larger than the limit of %1 bytes").arg(64 * 1024 * 1024)));
}

void UpstreamBodyBoundsTest::drippingEndlessAnswerTimesOut_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("drop"); // sent every 10 ms, for ever
    addKeptColumn();

    for (const bool kept : {false, true}) {
        const char *way = kept ? "kept connection" : "connection per fetch";
        QTest::addRow("body, %s", way) << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n")
                                       << QByteArray(1024, 'd') << kept;
        QTest::addRow("head, %s", way)
            << QByteArray("HTTP/1.1 200 OK\r\nx-slow: ") << QByteArray(16, 'h') << kept;
    }
}

void UpstreamBodyBoundsTest::drippingEndlessAnswerTimesOut()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, drop);
    QFETCH(bool, kept);

    StreamingUpstream upstream(head, repeating(drop));
    upstream.pieceIntervalMs = 10;
    UpstreamPool pool;
    pool.serve(upstream.port());
    ProxyOptions options;
    options.fetch.timeout = 300ms;
    if (kept)
        options.fetch.pool = &pool;
    ProxyFixture proxy(options);
    QVERIFY(proxy.addService("VRChat", upstream.port()));
    QVERIFY(proxy.start(address));
    QVERIFY(keptBefore(options.fetch.pool, upstream.port()));

    RawClient client(address, upstream.port());
    client.send(get("/drip"));
    const QList<QByteArray> replies = client.waitForReplies(1);
    QCOMPARE(replies.size(), 1);
    QVERIFY2(replies[0].startsWith("HTTP/1.1 504 Gateway Timeout\r\n"), replies[0].left(200));
    QVERIFY(upstream.bytesSent() > 0);
    QVERIFY2(proxy.failureLines.last().contains(QStringLiteral("Timed out after 300 ms")),
             qPrintable(proxy.failureLines.last()));
    QVERIFY(notKeptAfter(options.fetch.pool, upstream.port()));
}

QTEST_MAIN(UpstreamBodyBoundsTest)
#include "UpstreamBodyBoundsTest.moc"
