// SPDX-License-Identifier: MIT

// The relay as a user on the network meets it: a service announced through a
// real avahi-daemon answers on 127.0.0.1 only, proxy-driver finds it and
// listens on the namespace's veth address, and curl in the peer namespace
// (the "phone") reads the service through it.

#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/TestUpstream.h"

#include <QProcess>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

class ProxyDriverRelayTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void relaysFromThePeerToTheAnnouncedService();
    void bindOnAForeignAddressExitsWithTheFailure();

private:
    bool startDriver(QProcess &driver, const QStringList &args);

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

    ::kill(pid_t(driver.processId()), SIGTERM);
    QVERIFY(driver.waitForFinished(10000));
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), 0);
    const QList<QByteArray> lines = driver.readAllStandardOutput().split('\n');
    QCOMPARE(lines.mid(0, 4), (QList<QByteArray>{"Received click", m_network->address().toUtf8(),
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

QTEST_GUILESS_MAIN(ProxyDriverRelayTest)
#include "ProxyDriverRelayTest.moc"
