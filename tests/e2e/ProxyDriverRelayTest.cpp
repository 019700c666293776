// SPDX-License-Identifier: MIT

// The relay as a user on the network meets it: a service announced through a
// real avahi-daemon answers on 127.0.0.1 only, proxy-driver finds it and
// listens on the namespace's veth address, and curl in the peer namespace
// (the "phone") reads the service through it. The peer is also another host
// on the LAN with an avahi-daemon of its own, whose announcements must not
// choose which port of this computer goes out to the network.

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/TestUpstream.h"

#include <QProcess>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

class ProxyDriverRelayTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void relaysFromThePeerToTheAnnouncedService();
    void bindOnAForeignAddressExitsWithTheFailure();
    void foreignAnnouncementsAreNotRelayed();
    void serviceThatServesLateIsFound();

private:
    bool startDriver(QProcess &driver, const QStringList &args);
    // Waits until the driver's stdout or stderr, read into out and err, holds text.
    static bool waitForOutput(QProcess &driver, QByteArray &out, QByteArray &err,
                              const QByteArray &text, std::chrono::milliseconds timeLimit);
    // curl in the peer namespace: the status line of the reply, or empty when
    // nothing could be read.
    QByteArray fetchFromPeer(quint16 port, const QString &path) const;

    std::unique_ptr<AvahiNamespace> m_network;
};

void ProxyDriverRelayTest::initTestCase()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        QFAIL(qPrintable(*error));
    // From here on every socket of this test, and every process it starts,
    // lives inside the namespace that avahi-daemon serves.
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        QFAIL(qPrintable(*error));
}

bool ProxyDriverRelayTest::startDriver(QProcess &driver, const QStringList &args)
{
    driver.setProcessEnvironment(m_network->busEnvironment());
    endWithTest(driver);
    driver.start(QStringLiteral(PROXY_DRIVER_PATH), args);
    return driver.waitForStarted(10000);
}

void ProxyDriverRelayTest::relaysFromThePeerToTheAnnouncedService()
{
    TestUpstream service;
    service.setResponder([](const QByteArray &head) {
        const QByteArray target = head.split(' ').value(1);
        return TestUpstream::response(200,
                                      "{\"FULL_PATH\":\"" + target + "\",\"NAME\":\"caf\xc3\xa9\"}",
                                      {{"content-type", "application/json"}});
    });
    const auto announcement =
        m_network->publish(QStringLiteral("VRChat-Client-E2E"), QStringLiteral("_oscjson._tcp"),
                           service.port(), {QStringLiteral("txtvers=1")});
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));

    QProcess driver;
    QVERIFY(startDriver(driver, {m_network->address()}));
    QByteArray driverErrors;
    QVERIFY2(waitForProcess(
                 driver,
                 [&] {
                     driverErrors += driver.readAllStandardError();
                     return driverErrors.contains("proxy-driver: bound");
                 },
                 20s),
             driverErrors.constData());

    const QString url = QStringLiteral("http://%1:%2/avatar/../input?x=1&y=%7e")
                            .arg(m_network->address())
                            .arg(service.port());
    const CommandResult fetched = m_network->runInPeer(
        {QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("-i"),
         QStringLiteral("--path-as-is"), QStringLiteral("--noproxy"), QStringLiteral("*"), url});
    QVERIFY2(fetched.succeeded(), qPrintable(fetched.describe({url})));

    const QByteArray reply = fetched.output;
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
    QVERIFY(reply.contains("\r\ncontent-type: text/plain; charset=utf-8\r\n"));
    QVERIFY(reply.endsWith("\r\n\r\n{\"FULL_PATH\":\"/input?x=1&y=~\",\"NAME\":\"caf\xc3\xa9\"}"));

    QCOMPARE(service.requestHeads.size(), 1);
    QVERIFY(service.requestHeads.first().startsWith("GET /input?x=1&y=~ HTTP/1.1\r\n"));
    // Before the driver listed it, the service showed it is an OSCQuery service.
    QVERIFY(service.hostInfoRequests >= 1);

    // SIGTERM through QProcess, which signals only a running driver: a pid of 0
    // would reach the whole process group, the test runner included.
    driver.terminate();
    QVERIFY(driver.waitForFinished(10000));
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), 0);
    QList<QByteArray> lines = driver.readAllStandardOutput().split('\n');
    // The one line that says how the driver browses comes first.
    QVERIFY2(lines.first().startsWith("Browsing DNS-SD with Portlantern's own mDNS querier"),
             lines.first().constData());
    QCOMPARE(lines.mid(1, 4), (QList<QByteArray>{"Received click", m_network->address().toUtf8(),
                                                 "/input", "x=1&y=~"}));
}

void ProxyDriverRelayTest::bindOnAForeignAddressExitsWithTheFailure()
{
    // The peer's address is not one of this namespace's, so nothing can bind it.
    QProcess driver;
    QVERIFY(startDriver(driver, {m_network->peerAddress(), QStringLiteral("--upstream-port"),
                                 QStringLiteral("9000")}));
    waitForProcess(
        driver, [&] { return driver.state() == QProcess::NotRunning; }, 20s);
    QCOMPARE(driver.state(), QProcess::NotRunning);
    QCOMPARE(driver.exitCode(), 1);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(errors.contains("Failed to create server socket"), errors.constData());
    QVERIFY2(errors.contains(m_network->peerAddress().toUtf8()), errors.constData());
    QVERIFY2(errors.contains("9000"), errors.constData());
}

bool ProxyDriverRelayTest::waitForOutput(QProcess &driver, QByteArray &out, QByteArray &err,
                                         const QByteArray &text,
                                         std::chrono::milliseconds timeLimit)
{
    return waitForProcess(
        driver,
        [&] {
            out += driver.readAllStandardOutput();
            err += driver.readAllStandardError();
            return out.contains(text) || err.contains(text);
        },
        timeLimit);
}

QByteArray ProxyDriverRelayTest::fetchFromPeer(quint16 port, const QString &path) const
{
    const QString url =
        QStringLiteral("http://%1:%2%3").arg(m_network->address()).arg(port).arg(path);
    const CommandResult fetched =
        m_network->runInPeer({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("-i"),
                              QStringLiteral("--max-time"), QStringLiteral("5"),
                              QStringLiteral("--noproxy"), QStringLiteral("*"), url});
    return fetched.succeeded() ? fetched.output.split('\n').value(0).trimmed() : QByteArray();
}

void ProxyDriverRelayTest::foreignAnnouncementsAreNotRelayed()
{
    if (const auto error = m_network->startPeerDaemon())
        QFAIL(qPrintable(*error));

    // A private web service of this computer, on loopback only, and a port
    // where nothing listens.
    TestUpstream privateService;
    privateService.answersHostInfo = false;
    privateService.respondWith(
        TestUpstream::response(200, "<html>private page</html>", {{"content-type", "text/html"}}));
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = probe.serverPort();
    probe.close();

    // Another host on the LAN announces both ports.
    const auto other =
        m_network->publishFromPeer(QStringLiteral("VRChat-Client-OTHER"),
                                   QStringLiteral("_oscjson._tcp"), privateService.port());
    const auto gone = m_network->publishFromPeer(QStringLiteral("VRChat-Client-GONE"),
                                                 QStringLiteral("_oscjson._tcp"), deadPort);
    for (AvahiPublication *publication : {other.get(), gone.get()}) {
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
    }

    QProcess driver;
    QVERIFY(startDriver(driver, {m_network->address()}));
    QByteArray out, err;
    // Records from another host are dropped unread: neither instance is
    // even checked. (The local announcement below is heard: the control.)
    waitForOutput(driver, out, err, "VRChat-Client-", 5s);
    QVERIFY2(!out.contains("VRChat-Client-OTHER"), out.constData());
    QVERIFY2(!out.contains("VRChat-Client-GONE"), out.constData());
    QCOMPARE(privateService.requestHeads.size(), 0);
    QVERIFY2(!err.contains("proxy-driver: bound"), err.constData());
    QCOMPARE(driver.state(), QProcess::Running);

    // Nothing listens on the network for the private service.
    QCOMPARE(fetchFromPeer(privateService.port(), QStringLiteral("/")), QByteArray());
    for (const QByteArray &head : std::as_const(privateService.requestHeads))
        QVERIFY2(head.startsWith("GET /?HOST_INFO HTTP/1.1\r\n"), head.constData());

    // The OSCQuery service of this computer is announced: it is bound and relayed.
    TestUpstream service;
    service.respondWith(TestUpstream::response(200, R"({"FULL_PATH":"/info"})",
                                               {{"content-type", "application/json"}}));
    auto local = m_network->publish(QStringLiteral("VRChat-Client-LOCAL"),
                                    QStringLiteral("_oscjson._tcp"), service.port());
    if (const auto error = local->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    QVERIFY2(waitForOutput(driver, out, err, "proxy-driver: bound", 20s), (out + err).constData());
    QCOMPARE(fetchFromPeer(service.port(), QStringLiteral("/info")), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(service.requestHeads.size(), 1);
    QVERIFY2(!out.contains("VRChat-Client-OTHER"), out.constData());

    // The local service goes away while the foreign ones stay: the listener
    // does not turn to a foreign port; it answers 503 and closes.
    local->stop();
    QByteArray status;
    for (int attempt = 0; attempt < 50; ++attempt) {
        status = fetchFromPeer(service.port(), QStringLiteral("/info"));
        if (status != "HTTP/1.1 200 OK")
            break;
        QTest::qWait(200);
    }
    QCOMPARE(status, QByteArray("HTTP/1.1 503 Service Unavailable"));
    QCOMPARE(fetchFromPeer(service.port(), QStringLiteral("/info")), QByteArray());
    for (const QByteArray &head : std::as_const(privateService.requestHeads))
        QVERIFY2(head.startsWith("GET /?HOST_INFO HTTP/1.1\r\n"), head.constData());

    driver.terminate();
    QVERIFY(driver.waitForFinished(10000));
}

void ProxyDriverRelayTest::serviceThatServesLateIsFound()
{
    TestUpstream service;
    service.respondWith(TestUpstream::response(200, R"({"FULL_PATH":"/"})",
                                               {{"content-type", "application/json"}}));
    service.stopListening();
    const auto announcement = m_network->publish(QStringLiteral("VRChat-Client-Late"),
                                                 QStringLiteral("_oscjson._tcp"), service.port());
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));

    QProcess driver;
    QVERIFY(startDriver(driver, {m_network->address()}));
    // The service starts serving two seconds after its announcement.
    bool serving = false;
    QTimer::singleShot(2s, &service, [&] { serving = service.listenAgain(); });
    QByteArray out, err;
    QVERIFY2(waitForOutput(driver, out, err, "proxy-driver: bound", 30s), (out + err).constData());
    QVERIFY(serving);
    QVERIFY2(!out.contains("Ignoring"), out.constData());
    QCOMPARE(fetchFromPeer(service.port(), QStringLiteral("/")), QByteArray("HTTP/1.1 200 OK"));

    driver.terminate();
    QVERIFY(driver.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(ProxyDriverRelayTest)
#include "ProxyDriverRelayTest.moc"
