// SPDX-License-Identifier: MIT

#include "HomePageFixture.h"
#include "proxy/StartProxy.h"
#include "support/TestUpstream.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// The page with the real proxy and the real local-service check: the found
// service answers HOST_INFO, the press binds a listener, and its bind shows
// the link on the page. Everything stays on loopback: the service is on
// 127.0.0.1, the proxy listens on 127.0.0.2 at the service's port.
class HomePageProxyTest : public QObject
{
    Q_OBJECT
private slots:
    void pressStartsProxyAndShowsLink();
};

void HomePageProxyTest::pressStartsProxyAndShowsLink()
{
    TestUpstream service;
    service.respondWith(TestUpstream::response(200, R"({"FULL_PATH":"/"})",
                                               {{"content-type", "application/json"}}));

    ProxyOptions options;
    options.headTimeout = std::chrono::seconds(5);
    options.idleTimeout = std::chrono::seconds(5);
    options.fetch.timeout = std::chrono::seconds(5);
    HomePageFixture f(
        [options](const std::optional<QString> &address, ServiceBrowsePtr browse,
                  ProxyBound onBound, ProxyClosed onClosed) {
            startProxy(address, std::move(browse), std::move(onBound), std::move(onClosed),
                       options);
        },
        hostInfoCheck());

    LocalAddress secondLoopback = ipv4(127, 0, 0, 2);
    const FoundService vrchat = fakeInstance(QStringLiteral("VRChat-Client-5F1A"), service.port());
    // The page shows the service once its port has answered HOST_INFO.
    auto showChooser = [&] {
        const int listings = f.listingCount();
        f.completeBrowse(f.browseCount() - 1, {vrchat});
        QTRY_VERIFY(f.listingCount() > listings);
        f.lister.complete(f.listingCount() - 1,
                          {netInterface(QStringLiteral("lo"), {secondLoopback})});
        f.settle();
        QVERIFY(f.chooser());
    };
    showChooser();
    f.pick(0);
    f.settle();
    showChooser();
    QCOMPARE(service.hostInfoRequests, 2);
    f.pressStart();

    const QString url = QStringLiteral("http://127.0.0.2:") + QString::number(service.port());
    QTRY_VERIFY(f.link());
    QCOMPARE(f.screen().mid(f.screen().size() - 4),
             QStringList{QStringLiteral("Proxy Started on ")} + linkSlot(url));
    QCOMPARE(f.debugLines.mid(0, 2),
             (QStringList{QStringLiteral("Received click"), QStringLiteral("127.0.0.2")}));
    QCOMPARE(f.browseCount(), 3);

    // A client on the proxy's address gets the service's answer as text.
    QProcess curl;
    QSignalSpy finished(&curl, &QProcess::finished);
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"),
                                        QStringLiteral("10"), url + QStringLiteral("/?x=1")});
    QVERIFY(finished.wait(15000));
    QCOMPARE(curl.exitCode(), 0);
    QCOMPARE(curl.readAllStandardOutput(), QByteArray(R"({"FULL_PATH":"/"})"));
    QVERIFY(service.requestHeads.value(0).startsWith("GET /?x=1 HTTP/1.1\r\n"));

    QTest::mouseClick(f.link(), Qt::LeftButton);
    QCOMPARE(f.opener.opened, QStringList{url});
    QVERIFY(f.failures.isEmpty());

    // The service goes; the next request closes the listener, and the page
    // says so instead of showing a link where nothing listens.
    f.lose(1, vrchat); // the browse the press was made in
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--max-time"),
                QStringLiteral("10"), url + QStringLiteral("/")});
    QVERIFY(finished.wait(15000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("503"));
    QTRY_COMPARE(f.screen().mid(f.screen().size() - 2),
                 (QStringList{QStringLiteral("Proxy Stopped: a request came while no OSCJSON "
                                             "mDNS service was detected"),
                              QString()}));
    QCOMPARE(f.link(), nullptr);
    QCOMPARE(f.qrCode(), nullptr);

    // Back again: "Start Proxy" binds anew, at the service's port.
    showChooser();
    f.pressStart();
    QTRY_VERIFY(f.link());
    QCOMPARE(f.link()->text(), url);
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"),
                                        QStringLiteral("10"), url + QStringLiteral("/")});
    QVERIFY(finished.wait(15000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray(R"({"FULL_PATH":"/"})"));
}

QTEST_MAIN(HomePageProxyTest)
#include "HomePageProxyTest.moc"
