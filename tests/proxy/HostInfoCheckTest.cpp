// SPDX-License-Identifier: MIT

#include "proxy/HostInfoCheck.h"
#include "support/TestUpstream.h"

#include "common/Pending.h"

#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// Short enough that the failing rows end quickly, long enough for loopback.
HostInfoCheckOptions quickOptions()
{
    HostInfoCheckOptions options;
    options.tryTimeout = 500ms;
    options.retryWithin = 1000ms;
    options.firstRetryDelay = 100ms;
    options.maxRetryDelay = 200ms;
    return options;
}

Outcome<void> awaitCheck(QFuture<void> check)
{
    if (!QTest::qWaitFor([&] { return check.isFinished(); }, 10000))
        return {false, Failure(QStringLiteral("the check did not end"))};
    return outcomeOf(check);
}

} // namespace

// The check against real sockets on 127.0.0.1: what passes as an OSCQuery
// service, what does not, and the tries in between.
class HostInfoCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("failure"); // empty when the check passes
        const QByteArray json = "application/json";
        QTest::newRow("JSON object")
            << TestUpstream::response(200, R"({"NAME":"VRChat-Client-1A2B3C","OSC_PORT":9000})",
                                      {{"content-type", json}})
            << QString();
        QTest::newRow("JSON object without content type")
            << TestUpstream::response(200, R"({"NAME":"x"})") << QString();
        QTest::newRow("JSON array")
            << TestUpstream::response(200, "[1,2]", {{"content-type", json}})
            << u"is not an OSCQuery service"_qs;
        QTest::newRow("a web page")
            << TestUpstream::response(200, "<html><body>private</body></html>",
                                      {{"content-type", "text/html"}})
            << u"is not an OSCQuery service"_qs;
        QTest::newRow("empty body")
            << TestUpstream::response(204, "") << u"is not an OSCQuery service (status 204)"_qs;
        // A local JSON API that is no OSCQuery service: its error objects,
        // its other objects, whatever status they come with.
        QTest::newRow("JSON error object with 404")
            << TestUpstream::response(404, R"({"error":"not found","NAME":"x"})",
                                      {{"content-type", json}})
            << u"is not an OSCQuery service (status 404)"_qs;
        QTest::newRow("HOST_INFO with 500")
            << TestUpstream::response(500, R"({"NAME":"VRChat-Client-1A2B3C"})",
                                      {{"content-type", json}})
            << u"is not an OSCQuery service (status 500)"_qs;
        QTest::newRow("JSON object without NAME")
            << TestUpstream::response(200, R"({"status":"ok","OSC_PORT":9000})",
                                      {{"content-type", json}})
            << u"is not an OSCQuery service"_qs;
        QTest::newRow("NAME that is no string")
            << TestUpstream::response(200, R"({"NAME":7})", {{"content-type", json}})
            << u"is not an OSCQuery service"_qs;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n")
                                  << u"nothing answers on"_qs;
    }
    void answers()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, failure);
        TestUpstream service;
        service.answersHostInfo = false;
        service.respondWith(reply);

        const Outcome<void> outcome = awaitCheck(checkHostInfo(service.port(), quickOptions()));
        QVERIFY(!service.requestHeads.isEmpty());
        QVERIFY(service.requestHeads.first().startsWith("GET /?HOST_INFO HTTP/1.1\r\n"));
        if (failure.isEmpty()) {
            QVERIFY2(outcome.ok(),
                     qPrintable(outcome.failure ? outcome.failure->message() : QString()));
            QCOMPARE(service.requestHeads.size(), 1);
            return;
        }
        QVERIFY(!outcome.ok());
        const QString where = QStringLiteral("127.0.0.1:%1").arg(service.port());
        QCOMPARE(outcome.failure->message(), failure.startsWith(u"nothing")
                                                 ? failure + QLatin1Char(' ') + where
                                                 : where + QLatin1Char(' ') + failure);
        // Tried again, but not without end.
        QVERIFY(service.requestHeads.size() > 1);
        QVERIFY(service.requestHeads.size() <= 11);
    }

    void nothingListening()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        const Outcome<void> outcome = awaitCheck(checkHostInfo(port, quickOptions()));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure->message(),
                 QStringLiteral("nothing answers on 127.0.0.1:%1").arg(port));
    }

    void instanceWithoutPortFails()
    {
        FoundService instance;
        instance.name = QStringLiteral("VRChat-Client-1A2B3C");
        const Outcome<void> outcome =
            awaitCheck(hostInfoCheck(quickOptions())(instance, CheckKind::Admission));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure->message(), QStringLiteral("no port was resolved"));
    }

    void acceptedButNeverAnswered()
    {
        TestUpstream service;
        service.answersHostInfo = false;
        service.holdReplies = true;
        const Outcome<void> outcome = awaitCheck(checkHostInfo(service.port(), quickOptions()));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure->message(),
                 QStringLiteral("nothing answers on 127.0.0.1:%1").arg(service.port()));
    }

    void serviceThatServesLateIsFound()
    {
        TestUpstream service;
        service.stopListening();
        QTimer::singleShot(400ms, &service, [&service] { QVERIFY(service.listenAgain()); });
        const Outcome<void> outcome = awaitCheck(checkHostInfo(service.port(), quickOptions()));
        QVERIFY2(outcome.ok(),
                 qPrintable(outcome.failure ? outcome.failure->message() : QString()));
        QCOMPARE(service.hostInfoRequests, 1);
    }
};

QTEST_GUILESS_MAIN(HostInfoCheckTest)
#include "HostInfoCheckTest.moc"
