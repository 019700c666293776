// SPDX-License-Identifier: MIT

#include "ui/UrlOpener.h"
#include "common/Console.h"
#include "common/Pending.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/FacilityRegistration.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QTest>
#include <QUrl>

#include <stdexcept>

// Stands where the desktop's browser would be: Qt hands it what it opens.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

namespace {
class NamedOpener : public UrlOpener
{
public:
    QFuture<void> openUrl(const QString &) override { return {}; }
};
} // namespace

class UrlOpenerTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void opensWebAddresses_data();
    void opensWebAddresses();
    void failsWhenTheSystemCannotOpen();
    void registersOneOpenerAndReportsFailedRegistrations();

private:
    UrlRecorder m_recorder;
    QStringList m_failures;
};

void UrlOpenerTest::init()
{
    m_recorder.opened.clear();
    m_failures.clear();
    // Every scheme below reaches the recorder, so whatever slips through the
    // opener shows up there instead of starting a program.
    for (const char *scheme : {"http", "https", "file", "javascript", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_recorder, "open");
    Console::setSink([this](Console::Stream, const QString &line) { m_failures << line; });
}

void UrlOpenerTest::cleanup()
{
    for (const char *scheme : {"http", "https", "file", "javascript", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    Console::setSink({});
}

void UrlOpenerTest::opensWebAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens");

    QTest::newRow("IPv4 with port") << "http://192.168.1.20:9000" << true;
    QTest::newRow("IPv6 in brackets") << "http://[2001:db8::1]:9000" << true;
    QTest::newRow("default port left out") << "http://192.168.1.20" << true;
    QTest::newRow("https") << "https://192.168.1.20:9443" << true;
    QTest::newRow("a file") << "file:///etc/passwd" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("mail") << "mailto:someone@example.com" << false;
    QTest::newRow("no host") << "http://" << false;
    QTest::newRow("IPv6 without brackets") << "http://2001:db8::1:9000" << false;
    QTest::newRow("not an address") << "192.168.1.20 9000" << false;
}

void UrlOpenerTest::opensWebAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);

    DesktopUrlOpener opener;
    QFuture<void> opening = opener.openUrl(url);
    QTRY_VERIFY(opening.isFinished());
    const Outcome<void> outcome = outcomeOf(opening);
    QCOMPARE(outcome.ok(), opens);
    if (opens) {
        QCOMPARE(m_recorder.opened, QList<QUrl>{QUrl(url)});
    } else {
        QCOMPARE(m_recorder.opened, QList<QUrl>{});
        QVERIFY(outcome.failure->message().contains(url));
    }
}

void UrlOpenerTest::failsWhenTheSystemCannotOpen()
{
    // A handler Qt cannot call: QDesktopServices reports that nothing opened.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_recorder, "noSuchSlot");
    DesktopUrlOpener opener;
    QFuture<void> opening = opener.openUrl(QStringLiteral("http://192.168.1.20:9000"));
    QTRY_VERIFY(opening.isFinished());
    const Outcome<void> outcome = outcomeOf(opening);
    QVERIFY(!outcome.ok());
    QVERIFY(!outcome.failure->message().isEmpty());
}

void UrlOpenerTest::registersOneOpenerAndReportsFailedRegistrations()
{
    QCOMPARE(UrlOpener::instance(), nullptr);

    registerFacility(QStringLiteral("URL opener"), [] { UrlOpener::registerInstance(nullptr); });
    QCOMPARE(m_failures, QStringList{"Unhandled failure: Could not register the URL opener: "
                                     "no implementation was given"});
    QCOMPARE(UrlOpener::instance(), nullptr);

    auto first = std::make_unique<NamedOpener>();
    UrlOpener *registered = first.get();
    m_failures.clear();
    registerFacility(QStringLiteral("URL opener"),
                     [&first] { UrlOpener::registerInstance(std::move(first)); });
    QCOMPARE(m_failures, QStringList{});
    QCOMPARE(UrlOpener::instance(), registered);

    // Whoever was handed the first one keeps a working pointer.
    registerFacility(QStringLiteral("URL opener"),
                     [] { UrlOpener::registerInstance(std::make_unique<NamedOpener>()); });
    QCOMPARE(m_failures, QStringList{"Unhandled failure: Could not register the URL opener: "
                                     "one is registered already"});
    QCOMPARE(UrlOpener::instance(), registered);

    m_failures.clear();
    registerFacility(QStringLiteral("clipboard"), [] { throw std::runtime_error("no display"); });
    QCOMPARE(m_failures,
             QStringList{"Unhandled failure: Could not register the clipboard: no display"});
}

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    UrlOpenerTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "UrlOpenerTest.moc"
