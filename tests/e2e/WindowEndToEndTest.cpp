// SPDX-License-Identifier: MIT

// The whole program as its user meets it, with real parts only: avahi-daemon
// announces the service in a network namespace of the test's own, the real
// window finds it, the user picks the namespace's address and presses
// "Start Proxy", a client in the peer namespace reads the service through the
// proxy, and a click on the link goes through xdg-open to the "browser". The
// peer is another host on the LAN as well, whose avahi-daemon announces a
// port of this computer where a private web service listens: the window never
// shows it.
//
// With PORTLANTERN_SCREENSHOT_DIR set, the window is also saved there as
// light.png and dark.png once the proxy runs.

#include "common/Console.h"
#include "discovery/SystemInterfaceLister.h"
#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/TestUpstream.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/MyApp.h"
#include "ui/MyHomePage.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemHomePageServices.h"
#include "ui/UrlOpener.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

class WindowEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findsTheServiceRelaysAndOpensTheLink();

private:
    void saveScreenshots(QWidget *window);

    std::unique_ptr<AvahiNamespace> m_network;
    QTemporaryDir m_browserDir;
};

void WindowEndToEndTest::initTestCase()
{
    if (const QString reason = AvahiNamespace::unavailableReason(); !reason.isEmpty())
        SKIP_UNLESS_CI(reason);
    m_network = std::make_unique<AvahiNamespace>();
    if (const auto error = m_network->start())
        QFAIL(qPrintable(*error));
    if (const auto error = m_network->startPeerDaemon())
        QFAIL(qPrintable(*error));
    if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
        QFAIL(qPrintable(*error));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_network->busAddress().toUtf8());

    // The "browser" that xdg-open starts: it records the URL it was given
    // and what it read there.
    QVERIFY(m_browserDir.isValid());
    const QString script = m_browserDir.filePath(QStringLiteral("browser"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "curl -sS --noproxy '*' \"$1\" > \"$dir/page.part\" 2>&1\n"
               "mv \"$dir/page.part\" \"$dir/page\"\n"
               "printf '%s\\n' \"$1\" >> \"$dir/opened\"\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("BROWSER", script.toUtf8());
    // No desktop session: xdg-open falls back to $BROWSER.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");

    UrlOpener::registerInstance(std::make_unique<DesktopUrlOpener>());
}

void WindowEndToEndTest::findsTheServiceRelaysAndOpensTheLink()
{
    TestUpstream service;
    service.setResponder([](const QByteArray &head) {
        const QByteArray target = head.split(' ').value(1);
        return TestUpstream::response(200, "{\"FULL_PATH\":\"" + target + "\"}",
                                      {{"content-type", "application/json"}});
    });
    // A private web service of this computer, announced by another host.
    TestUpstream privateService;
    privateService.answersHostInfo = false;
    privateService.respondWith(
        TestUpstream::response(200, "<html>private page</html>", {{"content-type", "text/html"}}));
    const auto foreign =
        m_network->publishFromPeer(QStringLiteral("VRChat-Client-OTHER"),
                                   QStringLiteral("_oscjson._tcp"), privateService.port());
    if (const auto error = foreign->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    QStringList console;
    Console::setSink([&console](Console::Stream, const QString &line) { console << line; });
    auto restoreConsole = qScopeGuard([] { Console::setSink({}); });

    SystemInterfaceLister interfaces;
    const HomePageServices services = systemHomePageServices(&interfaces);
    // The private bus has no desktop portal: the light palette.
    SystemColorScheme colorScheme(
        QDBusConnection::connectToBus(m_network->busAddress(), QStringLiteral("no-portal")));
    MyApp root(services, &colorScheme);
    root.show();
    MyHomePage *page = root.homePage();
    QVERIFY(page);

    auto detectionText = [page] {
        auto *label = page->findChild<QLabel *>(QStringLiteral("detectionText"));
        return label ? label->text() : QString();
    };
    // The foreign instance is left out once its port showed no OSCQuery service.
    const QString ignored =
        QStringLiteral("Ignoring OSCJSON mDNS service \"VRChat-Client-OTHER\" on port %1: "
                       "127.0.0.1:%1 is not an OSCQuery service")
            .arg(privateService.port());
    QTRY_VERIFY_WITH_TIMEOUT(console.contains(ignored), 30000);
    QCOMPARE(detectionText(), QStringLiteral("no OSCJSON mDNS service detected"));

    const auto announcement = m_network->publish(QStringLiteral("VRChat-Client-Window"),
                                                 QStringLiteral("_oscjson._tcp"), service.port());
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    const QString detected =
        QStringLiteral("OSCJSON mDNS detected: VRChat-Client-Window on port %1")
            .arg(service.port());
    QTRY_COMPARE_WITH_TIMEOUT(detectionText(), detected, 20000);

    // The first interface of the namespace is its veth end, with one address.
    QComboBox *chooser = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (chooser = page->findChild<QComboBox *>(QStringLiteral("addressChooser"))), 10000);
    QCOMPARE(chooser->count(), 1);
    QCOMPARE(chooser->itemText(0), QStringLiteral(" ") + m_network->address());
    QCOMPARE(chooser->currentIndex(), -1);

    // Pick the address with the keyboard, as a user without a mouse would.
    chooser->setFocus();
    QTest::keyClick(chooser, Qt::Key_Down);
    // The page is laid out anew; the chooser comes back with the choice shown.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            auto *again = page->findChild<QComboBox *>(QStringLiteral("addressChooser"));
            return again && again != chooser && again->currentIndex() == 0;
        }(),
        20000);

    auto *start = page->findChild<QPushButton *>(QStringLiteral("startProxyButton"));
    QVERIFY(start);
    QCOMPARE(start->text(), QStringLiteral("Start Proxy"));
    QTest::mouseClick(start, Qt::LeftButton);

    auto *status = page->findChild<QLabel *>(QStringLiteral("status"));
    QVERIFY(status);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Proxy Started on "), 10000);
    auto *link = page->findChild<QAbstractButton *>(QStringLiteral("proxyLink"));
    QVERIFY(link);
    const QString url =
        QStringLiteral("http://%1:%2").arg(m_network->address()).arg(service.port());
    QCOMPARE(link->text(), url);

    // A client on the network reads the service through the proxy.
    const CommandResult fetched = m_network->runInPeer(
        {QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("-i"),
         QStringLiteral("--noproxy"), QStringLiteral("*"), url + QStringLiteral("/info?x=1")});
    QVERIFY2(fetched.succeeded(), qPrintable(fetched.describe({url})));
    QVERIFY2(fetched.output.startsWith("HTTP/1.1 200 OK\r\n"), fetched.output.constData());
    QVERIFY(fetched.output.endsWith("\r\n\r\n{\"FULL_PATH\":\"/info?x=1\"}"));

    if (!qEnvironmentVariableIsEmpty("PORTLANTERN_SCREENSHOT_DIR"))
        saveScreenshots(root.window());

    // The link opens the proxy's URL in the "browser", which reads the
    // service's answer through the proxy.
    QTest::mouseClick(link, Qt::LeftButton);
    QFile opened(m_browserDir.filePath(QStringLiteral("opened")));
    QTRY_VERIFY_WITH_TIMEOUT(opened.exists(), 20000);
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QCOMPARE(opened.readAll(), (url + QStringLiteral("\n")).toUtf8());
    QFile page_(m_browserDir.filePath(QStringLiteral("page")));
    QVERIFY(page_.open(QIODevice::ReadOnly));
    QCOMPARE(page_.readAll(), QByteArray("{\"FULL_PATH\":\"/?\"}"));
    // The private service was asked HOST_INFO and nothing else.
    QVERIFY(!privateService.requestHeads.isEmpty());
    for (const QByteArray &head : std::as_const(privateService.requestHeads))
        QVERIFY2(head.startsWith("GET /?HOST_INFO HTTP/1.1\r\n"), head.constData());
}

void WindowEndToEndTest::saveScreenshots(QWidget *window)
{
    const QDir dir(qEnvironmentVariable("PORTLANTERN_SCREENSHOT_DIR"));
    QVERIFY(dir.exists() || QDir().mkpath(dir.path()));
    window->resize(560, 420);
    QApplication::setPalette(MyApp::lightPalette());
    QTest::qWait(300);
    QVERIFY(window->grab().save(dir.filePath(QStringLiteral("light.png"))));
    QApplication::setPalette(MyApp::darkPalette());
    QTest::qWait(300);
    QVERIFY(window->grab().save(dir.filePath(QStringLiteral("dark.png"))));
    QApplication::setPalette(MyApp::lightPalette());
}

QTEST_MAIN(WindowEndToEndTest)
#include "WindowEndToEndTest.moc"
