// SPDX-License-Identifier: MIT

#include "proxy/RawClient.h"

#include "support/ProxyDriverChild.h"
#include "support/TestUpstream.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

// The relay under a low descriptor limit, as a hostile client meets it: more
// idle connections than it can hold. It must idle while it cannot accept, and
// serve a normal request at once when idle connections can make room for it,
// otherwise as soon as they are gone.
class DescriptorExhaustionTest : public QObject
{
    Q_OBJECT
private slots:
    void softLimitIsRaisedToTheHardLimit();
    void exhaustedRelayIdlesAndServesAgain_data();
    void exhaustedRelayIdlesAndServesAgain();
};

namespace {

const QString address = QStringLiteral("127.0.0.2");

QStringList driverArguments(quint16 port, const QStringList &more = {})
{
    return QStringList{address, QStringLiteral("--upstream-port"), QString::number(port)} + more;
}

} // namespace

void DescriptorExhaustionTest::softLimitIsRaisedToTheHardLimit()
{
    TestUpstream service;
    ProxyDriverChild driver;
    QVERIFY2(driver.start(QStringLiteral(PROXY_DRIVER_PATH), driverArguments(service.port()),
                          {std::pair(64L, 512L)}),
             driver.errors().constData());
    QCOMPARE(driver.softDescriptorLimit(), 512L);
}

void DescriptorExhaustionTest::exhaustedRelayIdlesAndServesAgain_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("consoleLine");
    QTest::addColumn<bool>("servedAtOnce");
    // The budget that the limit gives leaves descriptors for every fetch, and
    // a full one ends the connections that have idled longest to make room.
    QTest::newRow("connection budget reached") << QStringList() << QByteArray() << true;
    // A budget larger than the limit allows: accept itself runs out.
    QTest::newRow("out of descriptors")
        << QStringList{QStringLiteral("--max-connections"), QStringLiteral("100000")}
        << QByteArray("Accepting connections paused (Too many open files, errno = 24)") << false;
}

void DescriptorExhaustionTest::exhaustedRelayIdlesAndServesAgain()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, consoleLine);
    QFETCH(bool, servedAtOnce);
    TestUpstream service;
    ProxyDriverChild driver;
    QVERIFY2(driver.start(QStringLiteral(PROXY_DRIVER_PATH),
                          driverArguments(service.port(), options), {std::pair(256L, 256L)}),
             driver.errors().constData());

    // More idle connections than 256 descriptors can hold; the kernel
    // completes them all into the listener's backlog.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawClient>(address, service.port()));
        QVERIFY(idle.back()->waitConnected());
    }
    RawClient normal(address, service.port());
    QVERIFY(normal.waitConnected());
    normal.send("GET /normal HTTP/1.1\r\nHost: proxy\r\n\r\n");
    const auto servedNormally = [&] {
        const QList<QByteArray> replies = normal.waitForReplies(1);
        QVERIFY2(replies.value(0).startsWith("HTTP/1.1 200 OK\r\n"),
                 replies.value(0).left(200).constData());
        QVERIFY(replies.value(0).endsWith("\r\n2\r\nok\r\n0\r\n\r\n"));
        QCOMPARE(service.requestHeads.size(), 1);
        QVERIFY(service.requestHeads.first().startsWith("GET /normal? HTTP/1.1\r\n"));
    };
    if (servedAtOnce) {
        servedNormally();
        if (QTest::currentTestFailed())
            return;
        // The places came from the connections that had idled longest.
        QTRY_VERIFY(!idle.front()->isOpen());
        QVERIFY(idle.back()->isOpen());
    }
    QTest::qWait(500);

    const std::chrono::milliseconds before = driver.cpuTime();
    QTest::qWait(2000);
    const std::chrono::milliseconds used = driver.cpuTime() - before;
    QVERIFY2(used < 200ms, qPrintable(QStringLiteral("%1 ms of CPU in 2 s").arg(used.count())));
    // One console line for the whole stretch, however often accept was retried.
    if (!consoleLine.isEmpty())
        QCOMPARE(driver.errors().count(consoleLine), 1);
    if (servedAtOnce)
        return;

    QVERIFY(normal.received().isEmpty());
    idle.clear();
    servedNormally();
}

QTEST_GUILESS_MAIN(DescriptorExhaustionTest)
#include "DescriptorExhaustionTest.moc"
