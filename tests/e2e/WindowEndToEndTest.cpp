// SPDX-License-Identifier: MIT

// The whole program as its user meets it, with real parts only: avahi-daemon
// announces the service in a network namespace of the test's own, the real
// window finds it and follows it when the game restarts on another port, the
// user picks the namespace's address and presses "Start Proxy", a client in
// the peer namespace reads the service through the proxy, zbarimg reads the
// link from the window's QR code, "Copy link" fills the clipboard, and a
// click on the link goes through xdg-open to the "browser" that a private
// XDG configuration makes the default one. When the service goes, the next
// request closes the listener, the window says so, and "Start Proxy" starts
// it again. The peer is another host on the LAN as well, whose avahi-daemon
// announces a port of this computer where a private web service listens: the
// window never shows it.
//
// With PORTLANTERN_SCREENSHOT_DIR set, the window is also saved there as
// light.png and dark.png once the proxy runs.

#include "address/SystemInterfaceLister.h"
#include "common/Console.h"
#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/QrReading.h"
#include "support/TestUpstream.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/MyApp.h"
#include "ui/MyHomePage.h"
#include "ui/QrCodeView.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemColorSchemeLinux.h"
#include "ui/SystemHomePageServices.h"
#include "ui/UrlOpener.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {
const QString serviceName = QStringLiteral("VRChat-Client-Window");
const QString noService = QStringLiteral("no OSCJSON mDNS service detected");

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

// A control on screen now: made by the latest layout, and not hidden.
template <typename W>
W *shown(const QWidget *page, const QString &name)
{
    for (W *widget : page->findChildren<W *>(name)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

} // namespace

class WindowEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void followsTheServiceRelaysAndHandsOnTheLink();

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

    // The "browser": it records the URL it was given and what it read there.
    QVERIFY(m_browserDir.isValid());
    const QString script = m_browserDir.filePath(QStringLiteral("browser"));
    QVERIFY(writeFile(script, "#!/bin/sh\n"
                              "dir=$(dirname \"$0\")\n"
                              "curl -sS --noproxy '*' \"$1\" > \"$dir/page.part\" 2>&1\n"
                              "mv \"$dir/page.part\" \"$dir/page\"\n"
                              "printf '%s\\n' \"$1\" >> \"$dir/opened\"\n"));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // It is the default web browser the way a desktop makes one: a desktop
    // entry for http URLs, and mimeapps.list naming it the handler. Without
    // a desktop environment, xdg-open asks these before any browser that
    // the machine has installed.
    const QString dataHome = m_browserDir.filePath(QStringLiteral("data"));
    const QString configHome = m_browserDir.filePath(QStringLiteral("config"));
    const QString entry = QStringLiteral("portlantern-test-browser.desktop");
    QVERIFY(writeFile(dataHome + QStringLiteral("/applications/") + entry,
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Portlantern test browser\n"
                      "Exec=" +
                          script.toUtf8() +
                          " %u\n"
                          "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n"
                          "NoDisplay=true\n"));
    QVERIFY(writeFile(configHome + QStringLiteral("/mimeapps.list"), "[Default Applications]\n"
                                                                     "x-scheme-handler/http=" +
                                                                         entry.toUtf8() +
                                                                         "\n"
                                                                         "x-scheme-handler/https=" +
                                                                         entry.toUtf8() + "\n"));
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    // Nothing of the session this runs in: no desktop environment for
    // xdg-open to hand over to, no $BROWSER to fall back on, and a session
    // bus of the test's own, where no desktop session runs.
    for (const char *variable :
         {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_MENU_PREFIX",
          "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
          "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP"})
        qunsetenv(variable);
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_network->busAddress().toUtf8());

    UrlOpener::registerInstance(std::make_unique<DesktopUrlOpener>());
}

void WindowEndToEndTest::followsTheServiceRelaysAndHandsOnTheLink()
{
    const auto answerWith = [](const QByteArray &tag) {
        return [tag](const QByteArray &head) {
            const QByteArray target = head.split(' ').value(1);
            return TestUpstream::response(200, "{\"" + tag + "\":\"" + target + "\"}",
                                          {{"content-type", "application/json"}});
        };
    };
    TestUpstream firstRun;
    firstRun.setResponder(answerWith("FIRST_RUN"));
    TestUpstream service; // the game after its restart
    service.setResponder(answerWith("FULL_PATH"));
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
    SystemColorScheme colorScheme(std::make_unique<SystemColorSchemeLinux>(
        QDBusConnection::connectToBus(m_network->busAddress(), QStringLiteral("no-portal"))));
    MyApp root(services, &colorScheme);
    root.show();
    MyHomePage *page = root.homePage();
    QVERIFY(page);

    auto detectionText = [page] {
        auto *label = shown<QLabel>(page, QStringLiteral("detectionText"));
        return label ? label->text() : QString();
    };
    auto detected = [](quint16 port) {
        return QStringLiteral("OSCJSON mDNS detected: %1 on port %2").arg(serviceName).arg(port);
    };
    // The chooser back on screen with the chosen address, and its button.
    auto chooserWithChoice = [page] {
        auto *chooser = shown<QComboBox>(page, QStringLiteral("addressChooser"));
        return chooser && chooser->currentIndex() == 0 &&
               shown<QPushButton>(page, QStringLiteral("startProxyButton"));
    };
    auto fetchFromPeer = [this](const QString &url) {
        return m_network->runInPeer({QStringLiteral("curl"), QStringLiteral("-sS"),
                                     QStringLiteral("-i"), QStringLiteral("--noproxy"),
                                     QStringLiteral("*"), url});
    };

    // The foreign instance is dropped unread, never even checked; the local
    // announcement below is heard (the control).
    QTest::qWait(3000);
    QVERIFY2(console.filter(QStringLiteral("VRChat-Client-OTHER")).isEmpty(),
             qPrintable(console.join(QLatin1Char('\n'))));
    QCOMPARE(privateService.requestHeads.size(), 0);
    QCOMPARE(detectionText(), noService);

    auto announcement =
        m_network->publish(serviceName, QStringLiteral("_oscjson._tcp"), firstRun.port());
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    QTRY_COMPARE_WITH_TIMEOUT(detectionText(), detected(firstRun.port()), 20000);
    QVERIFY(console.filter(QStringLiteral("VRChat-Client-OTHER")).isEmpty());

    // The first interface of the namespace is its veth end, with one address.
    QComboBox *chooser = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((chooser = shown<QComboBox>(page, QStringLiteral("addressChooser"))),
                             10000);
    QCOMPARE(chooser->count(), 1);
    QCOMPARE(chooser->itemText(0), QStringLiteral(" ") + m_network->address());
    QCOMPARE(chooser->currentIndex(), -1);

    // Pick the address with the keyboard, as a user without a mouse would.
    chooser->setFocus();
    QTest::keyClick(chooser, Qt::Key_Down);
    // The page is laid out anew; the chooser comes back with the choice shown.
    QTRY_VERIFY_WITH_TIMEOUT(chooserWithChoice(), 20000);
    QCOMPARE(detectionText(), detected(firstRun.port()));

    // The game restarts and announces itself on another port: the line
    // follows it with nobody touching the window.
    announcement->stop();
    announcement = m_network->publish(serviceName, QStringLiteral("_oscjson._tcp"), service.port());
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    QTRY_COMPARE_WITH_TIMEOUT(detectionText(), detected(service.port()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(chooserWithChoice(), 20000);

    // "Start Proxy" binds at the port the service has now.
    auto start = [page] {
        auto *button = shown<QPushButton>(page, QStringLiteral("startProxyButton"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Start Proxy"));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    start();
    auto *status = page->findChild<QLabel *>(QStringLiteral("status"));
    QVERIFY(status);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Proxy Started on "), 10000);
    QPointer<QAbstractButton> link = shown<QAbstractButton>(page, QStringLiteral("proxyLink"));
    QVERIFY(link);
    const QString url =
        QStringLiteral("http://%1:%2").arg(m_network->address()).arg(service.port());
    QCOMPARE(link->text(), url);

    // A client on the network reads the service through the proxy.
    const CommandResult fetched = fetchFromPeer(url + QStringLiteral("/info?x=1"));
    QVERIFY2(fetched.succeeded(), qPrintable(fetched.describe({url})));
    QVERIFY2(fetched.output.startsWith("HTTP/1.1 200 OK\r\n"), fetched.output.constData());
    QVERIFY(fetched.output.endsWith("\r\n\r\n{\"FULL_PATH\":\"/info?x=1\"}"));

    // A phone's camera reads the link from the window.
    QTRY_VERIFY_WITH_TIMEOUT(chooserWithChoice(), 20000);
    QPointer<QrCodeView> code = shown<QrCodeView>(page, QStringLiteral("proxyQrCode"));
    QVERIFY(code);
    QVERIFY2(code->accessibleName().contains(url), qPrintable(code->accessibleName()));
    QCOMPARE(readQrCode(root.window()->grab().toImage()), url);
    if (!qEnvironmentVariableIsEmpty("PORTLANTERN_SCREENSHOT_DIR"))
        saveScreenshots(root.window());

    // "Copy link", pressed as assistive technology presses it.
    QPointer<QPushButton> copy = shown<QPushButton>(page, QStringLiteral("copyLinkButton"));
    QVERIFY(copy);
    QApplication::clipboard()->clear();
    QAccessibleInterface *copyButton = QAccessible::queryAccessibleInterface(copy);
    QVERIFY(copyButton);
    QCOMPARE(copyButton->role(), QAccessible::Button);
    QCOMPARE(copyButton->text(QAccessible::Name), QStringLiteral("Copy link"));
    copyButton->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), url, 5000);

    // The link opens what it shows in the default browser, which reads the
    // service's answer through the proxy.
    QTest::mouseClick(link, Qt::LeftButton);
    QFile opened(m_browserDir.filePath(QStringLiteral("opened")));
    QTRY_VERIFY_WITH_TIMEOUT(opened.exists(), 20000);
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QCOMPARE(opened.readAll(), (link->text() + QStringLiteral("\n")).toUtf8());
    opened.close();
    QFile page_(m_browserDir.filePath(QStringLiteral("page")));
    QVERIFY(page_.open(QIODevice::ReadOnly));
    QCOMPARE(page_.readAll(), QByteArray("{\"FULL_PATH\":\"/?\"}"));
    page_.close();

    // The game ends. A request that finds no service closes the listener
    // (until the press's browse has heard of the loss, it is still relayed).
    announcement->stop();
    QTRY_COMPARE_WITH_TIMEOUT(detectionText(), noService, 20000);
    QByteArray lastAnswer;
    const QDeadlineTimer closing(20s);
    while (!lastAnswer.startsWith("HTTP/1.1 503 Service Unavailable\r\n") &&
           !closing.hasExpired()) {
        lastAnswer = fetchFromPeer(url + QStringLiteral("/")).output;
        QTest::qWait(100);
    }
    QVERIFY2(lastAnswer.startsWith("HTTP/1.1 503 Service Unavailable\r\n"), lastAnswer.constData());
    QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                              QStringLiteral("Proxy Stopped: a request came while no OSCJSON "
                                             "mDNS service was detected"),
                              10000);
    QVERIFY(!link);
    QVERIFY(!code);
    QVERIFY(!copy);
    QVERIFY(!fetchFromPeer(url + QStringLiteral("/")).succeeded());

    // It comes back, and "Start Proxy" starts the proxy again.
    announcement = m_network->publish(serviceName, QStringLiteral("_oscjson._tcp"), service.port());
    if (const auto error = announcement->waitEstablished(10s))
        QFAIL(qPrintable(*error));
    QTRY_COMPARE_WITH_TIMEOUT(detectionText(), detected(service.port()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(chooserWithChoice(), 20000);
    start();
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Proxy Started on "), 10000);
    link = shown<QAbstractButton>(page, QStringLiteral("proxyLink"));
    QVERIFY(link);
    QCOMPARE(link->text(), url);
    const CommandResult again = fetchFromPeer(url + QStringLiteral("/again"));
    QVERIFY2(again.output.endsWith("\r\n\r\n{\"FULL_PATH\":\"/again?\"}"),
             again.output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(chooserWithChoice(), 20000);
    QCOMPARE(readQrCode(root.window()->grab().toImage()), url);

    // The first run was asked HOST_INFO only; the private service, announced
    // by another host, was never asked anything.
    QVERIFY(firstRun.requestHeads.isEmpty());
    QCOMPARE(privateService.requestHeads.size(), 0);
}

void WindowEndToEndTest::saveScreenshots(QWidget *window)
{
    const QDir dir(qEnvironmentVariable("PORTLANTERN_SCREENSHOT_DIR"));
    QVERIFY(dir.exists() || QDir().mkpath(dir.path()));
    window->resize(560, 480);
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
