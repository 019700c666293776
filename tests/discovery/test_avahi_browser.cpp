// SPDX-License-Identifier: MIT

#include "discovery/AvahiDnsSdBrowser.h"
#include "discovery/ServiceBrowse.h"
#include "discovery/SystemDnsSdBrowser.h"
#include "proxy/HostInfoCheck.h"
#include "support/AvahiNamespace.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FoundServicePrinting.h"
#include "support/PrivateBus.h"
#include "support/TestUpstream.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
constexpr int waitMs = 10000; // for the daemon's answers and announcements

QStringList namesIn(const QList<FoundService> &services)
{
    QStringList names;
    for (const FoundService &s : services)
        names << s.name.value_or(QStringLiteral("<no name>"));
    return names;
}

QStringList sortedNamesIn(const QList<FoundService> &services)
{
    QStringList names = namesIn(services);
    names.sort();
    return names;
}

// The reports of one browse among those of every browse on the browser.
qsizetype reportsFor(const QSignalSpy &spy, const QString &browseId)
{
    qsizetype reports = 0;
    for (const QList<QVariant> &report : spy)
        reports += report.value(0).toString() == browseId ? 1 : 0;
    return reports;
}

} // namespace

class AvahiBrowserTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<AvahiDnsSdBrowser> m_browser;
    const QString m_connectionName = QStringLiteral("avahi-browser-test");
    QStringList m_console;

    // A browse through the real daemon whose start has completed.
    ServiceBrowsePtr runningBrowse()
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(m_browser.get(), oscType, hostInfoCheck());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs); }();
        if (!start.isFinished())
            return nullptr;
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        if (!outcome.ok())
            qWarning("browse start failed: %s", qPrintable(outcome.failure->message()));
        return outcome.ok() ? *outcome.value : nullptr;
    }

    // The daemon answers in order: once a new browse has begun, every signal
    // it sent before has been delivered to the browser.
    bool roundTrip() { return runningBrowse() != nullptr; }

    // Waits until a fresh look at the daemon's cache shows the instance on
    // the given protocols only ("IPv4", "IPv6").
    bool daemonSeesOnly(const QString &name, const QStringList &protocols)
    {
        const QStringList browse{QStringLiteral("avahi-browse"), QStringLiteral("-t"),
                                 QStringLiteral("-p"), QStringLiteral("-k"), oscType};
        const QDeadlineTimer deadline(waitMs);
        while (!deadline.hasExpired()) {
            const CommandResult result = runCommand(browse, m_network->busEnvironment());
            QStringList seen;
            for (const QByteArray &line : result.output.split('\n')) {
                const QList<QByteArray> fields = line.split(';');
                if (fields.size() >= 4 && fields[0] == "+" && fields[3] == name.toUtf8())
                    seen << QString::fromLatin1(fields[2]);
            }
            seen.sort();
            if (result.succeeded() && seen == protocols)
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        if (const QString why = AvahiNamespace::unavailableReason(); !why.isEmpty())
            SKIP_UNLESS_CI(why);
        m_network = std::make_unique<AvahiNamespace>();
        if (const std::optional<QString> error = m_network->start())
            QFAIL(qPrintable(*error));
        // Connected anew, as the program's is, when the bus restarts.
        m_browser = std::make_unique<AvahiDnsSdBrowser>(AvahiDnsSdBrowser::BusConnector([this] {
            QDBusConnection::disconnectFromBus(m_connectionName);
            return QDBusConnection::connectToBus(m_network->busAddress(), m_connectionName);
        }));
        QVERIFY(roundTrip());
        Console::setSink([this](Console::Stream, const QString &line) { m_console << line; });
    }

    void cleanupTestCase()
    {
        Console::setSink({});
        m_browser.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_network.reset();
    }

    void cleanup() { QVERIFY2(m_console.isEmpty(), qPrintable(m_console.join(u'\n'))); }

    void announcedServiceIsFoundOnceResolvedAndLost()
    {
        const QString name = QStringLiteral("Quillon Test Announced");
        TestUpstream service; // the OSCQuery service behind the announcement
        auto publication =
            m_network->publish(name, oscType, service.port(),
                               {QStringLiteral("txtvers=1"), QStringLiteral("path=/osc"),
                                QStringLiteral("flag"), QStringLiteral("empty=")});
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        QSignalSpy lost(m_browser.get(), &DnsSdBrowser::instanceLost);

        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        // Avahi reports the instance once over IPv4 and once over IPv6.
        QTRY_VERIFY_WITH_TIMEOUT(reportsFor(found, browse->id()) >= 2, waitMs);

        FoundService expected;
        expected.name = name;
        expected.type = oscType;
        expected.host = m_network->hostName() + QStringLiteral(".local");
        expected.port = service.port();
        expected.txt = TxtRecord{{QStringLiteral("txtvers"), QByteArray("1")},
                                 {QStringLiteral("path"), QByteArray("/osc")},
                                 {QStringLiteral("flag"), std::nullopt},
                                 {QStringLiteral("empty"), QByteArray("")}};
        FoundService reported;
        reported.name = name;
        reported.type = oscType;
        QFuture<FoundService> resolution = m_browser->resolve(browse->id(), reported);
        QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), waitMs);
        const Outcome<FoundService> resolved = outcomeOf(resolution);
        QVERIFY2(resolved.ok(),
                 qPrintable(resolved.failure ? resolved.failure->message() : QString()));
        QCOMPARE(*resolved.value, expected);

        QTRY_VERIFY_WITH_TIMEOUT(!browse->foundServices().isEmpty(), waitMs);
        QVERIFY(roundTrip());
        QCOMPARE(browse->foundServices(), QList<FoundService>{expected});

        publication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
        QVERIFY(roundTrip());
        // Both copies went; the instance was reported lost once.
        QCOMPARE(reportsFor(lost, browse->id()), qsizetype(1));
    }

    void instanceStaysWhileACopyRemains()
    {
        const QString name = QStringLiteral("QuillonTestCopies");
        TestUpstream service;
        auto publication = m_network->publish(name, oscType, service.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        QSignalSpy lost(m_browser.get(), &DnsSdBrowser::instanceLost);
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_VERIFY_WITH_TIMEOUT(reportsFor(found, browse->id()) >= 2, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{name}, waitMs);

        // Without its IPv4 address the interface carries the IPv6 copy only.
        const QStringList address{m_network->address() + QStringLiteral("/24"),
                                  QStringLiteral("dev"), m_network->interfaceName()};
        const QStringList inNamespace{QStringLiteral("-n"), m_network->namespaceName(),
                                      QStringLiteral("addr")};
        if (const auto error = m_network->ip(inNamespace + QStringList{u"del"_qs} + address))
            QFAIL(qPrintable(*error));
        auto restore = qScopeGuard(
            [&] { m_network->ip(inNamespace + QStringList{QStringLiteral("add")} + address); });
        QVERIFY(daemonSeesOnly(name, {QStringLiteral("IPv6")}));
        QVERIFY(roundTrip());
        QCOMPARE(reportsFor(lost, browse->id()), qsizetype(0));
        QCOMPARE(namesIn(browse->foundServices()), QStringList{name});

        publication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
        QCOMPARE(reportsFor(lost, browse->id()), qsizetype(1));
        restore.dismiss();
        if (const auto error =
                m_network->ip(inNamespace + QStringList{QStringLiteral("add")} + address))
            QFAIL(qPrintable(*error));
    }

    void serviceAnnouncedAfterTheStartIsFoundLater()
    {
        const QString name = QStringLiteral("Quillon Test Later");
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QVERIFY(!namesIn(browse->foundServices()).contains(name));

        TestUpstream service;
        auto publication = m_network->publish(name, oscType, service.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{name}, waitMs);
        QCOMPARE(browse->foundServices().first().port, service.port());
        publication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
    }

    // A game that restarts announces the same name again on a new port; the
    // daemon's browser sees the name stay, so only its records tell.
    void instanceAnnouncedAgainOnAnotherPortIsFoundAtIt()
    {
        const QString name = QStringLiteral("Quillon Test Moving");
        TestUpstream before; // the service before and after its restart
        TestUpstream after;
        auto publication = m_network->publish(name, oscType, before.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{name}, waitMs);
        QCOMPARE(browse->foundServices().first().port, before.port());

        publication = m_network->publish(name, oscType, after.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(browse->foundServices().value(0).port,
                                  std::optional<quint16>(after.port()), waitMs);
        QCOMPARE(namesIn(browse->foundServices()), QStringList{name});
        publication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
    }

    void startFailsWithoutTheDaemon_data()
    {
        QTest::addColumn<bool>("busExists");
        QTest::addColumn<QString>("error");
        QTest::newRow("bus without avahi-daemon")
            << true << QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
        QTest::newRow("bus address that does not exist")
            << false << QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
    }
    void startFailsWithoutTheDaemon()
    {
        QFETCH(bool, busExists);
        QFETCH(QString, error);
        PrivateBus bare;
        QString address = QStringLiteral("unix:path=") + QDir::tempPath() +
                          QStringLiteral("/portlantern-no-such-bus/bus");
        if (busExists) {
            if (const auto failed = bare.start())
                QFAIL(qPrintable(*failed));
            address = bare.address();
        }
        const QString connectionName = QStringLiteral("avahi-browser-test-bare");
        auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(connectionName); });
        AvahiDnsSdBrowser browser(QDBusConnection::connectToBus(address, connectionName));

        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, hostInfoCheck());
        QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs);
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        QVERIFY(!outcome.ok());
        QVERIFY2(outcome.failure->message().startsWith(error),
                 qPrintable(outcome.failure->message()));

        QFuture<FoundService> resolution =
            browser.resolve(QStringLiteral("no-browse"), fakeInstance(QStringLiteral("Anyone")));
        QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), waitMs);
        QVERIFY(!outcomeOf(resolution).ok());
    }

    void systemBrowserTalksToTheSystemBus()
    {
        // The process's system bus is connected on first use, from this.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_network->busAddress().toUtf8());
        DnsSdBrowser *browser = systemDnsSdBrowser();
        QVERIFY(browser);
        QCOMPARE(systemDnsSdBrowser(), browser);

        TestUpstream service;
        auto publication =
            m_network->publish(QStringLiteral("Quillon Test System"), oscType, service.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QFuture<ServiceBrowsePtr> start = startBrowse(browser, oscType, hostInfoCheck());
        QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs);
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        QVERIFY2(outcome.ok(),
                 qPrintable(outcome.failure ? outcome.failure->message() : QString()));
        const ServiceBrowsePtr browse = *outcome.value;
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()),
                                  QStringList{QStringLiteral("Quillon Test System")}, waitMs);
        publication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
    }

    // A restart of the daemon under a live browse: what is announced again
    // stays found, what is not is lost, and later announcements are seen.
    void browseFollowsTheDaemonThroughARestart()
    {
        const QString staying = QStringLiteral("Quillon Test Staying");
        const QString leaving = QStringLiteral("Quillon Test Leaving");
        const QString later = QStringLiteral("Quillon Test After Restart");
        TestUpstream stayingService, leavingService, laterService;
        auto stayingPublication = m_network->publish(staying, oscType, stayingService.port());
        auto leavingPublication = m_network->publish(leaving, oscType, leavingService.port());
        for (AvahiPublication *publication : {stayingPublication.get(), leavingPublication.get()}) {
            if (const auto error = publication->waitEstablished(10s))
                QFAIL(qPrintable(*error));
        }
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(sortedNamesIn(browse->foundServices()),
                                  (QStringList{leaving, staying}), waitMs);
        QSignalSpy gone(m_browser.get(), &DnsSdBrowser::daemonGone);
        QSignalSpy back(m_browser.get(), &DnsSdBrowser::daemonBack);
        QSignalSpy lost(m_browser.get(), &DnsSdBrowser::instanceLost);

        m_network->stopDaemon();
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), qsizetype(1), waitMs);
        // Nothing is lost while no daemon can say so.
        QCOMPARE(sortedNamesIn(browse->foundServices()), (QStringList{leaving, staying}));
        // A call meets no daemon and fails at once, rather than waiting.
        QFuture<FoundService> resolution =
            m_browser->resolve(browse->id(), fakeInstance(QStringLiteral("Anyone")));
        QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), 5000);
        QVERIFY(!outcomeOf(resolution).ok());

        // avahi-publish-service ends with its daemon; the staying service is
        // announced again once the daemon is back, the leaving one is not.
        leavingPublication.reset();
        if (const auto error = m_network->startDaemon())
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), qsizetype(1), waitMs);
        stayingPublication = m_network->publish(staying, oscType, stayingService.port());
        if (const auto error = stayingPublication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{staying},
                                  2 * waitMs);
        QVERIFY(roundTrip());
        QCOMPARE(namesIn(browse->foundServices()), QStringList{staying});
        QStringList lostNames;
        for (const QList<QVariant> &report : std::as_const(lost)) {
            if (report.value(0).toString() == browse->id())
                lostNames << report.value(1).value<FoundService>().name.value_or(QString());
        }
        QCOMPARE(lostNames.count(leaving), qsizetype(1));

        auto laterPublication = m_network->publish(later, oscType, laterService.port());
        if (const auto error = laterPublication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), (QStringList{staying, later}),
                                  waitMs);
        QCOMPARE(browse->foundServices().last().port, laterService.port());
        stayingPublication->stop();
        laterPublication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
    }

    // The system's D-Bus daemon restarts, and avahi-daemon with it: the
    // browser connects again and the running browse follows as after a
    // daemon restart alone.
    void browseFollowsTheBusThroughARestart()
    {
        const QString name = QStringLiteral("Quillon Test Bus Restart");
        TestUpstream service;
        auto publication = m_network->publish(name, oscType, service.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{name}, waitMs);
        QSignalSpy gone(m_browser.get(), &DnsSdBrowser::daemonGone);
        QSignalSpy back(m_browser.get(), &DnsSdBrowser::daemonBack);

        publication.reset();
        if (const auto error = m_network->restartBus())
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), qsizetype(1), waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(back.size(), qsizetype(1), waitMs);
        const QString later = QStringLiteral("Quillon Test After Bus Restart");
        TestUpstream laterService;
        auto laterPublication = m_network->publish(later, oscType, laterService.port());
        if (const auto error = laterPublication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        // What was not announced again is lost once the new daemon has had
        // its say; what is announced now is found.
        QTRY_COMPARE_WITH_TIMEOUT(namesIn(browse->foundServices()), QStringList{later}, 2 * waitMs);
        QCOMPARE(browse->foundServices().first().port, laterService.port());
        laterPublication->stop();
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), waitMs);
    }

    // Last: it stops the daemon, and starts it again at the end.
    void daemonGoingAwayFailsWhatWaitsForIt()
    {
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        // Nobody announces this one, so the daemon keeps looking for it.
        QFuture<FoundService> resolution =
            m_browser->resolve(browse->id(), fakeInstance(QStringLiteral("Nobody Here")));
        QVERIFY(roundTrip());
        QVERIFY(!resolution.isFinished());

        m_network->stopDaemon();
        auto restart = qScopeGuard([&] { m_network->startDaemon(); });
        QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), waitMs);
        const Outcome<FoundService> outcome = outcomeOf(resolution);
        QVERIFY(!outcome.ok());
        QVERIFY2(outcome.failure->message().startsWith(u"org.freedesktop.DBus.Error.NoReply"),
                 qPrintable(outcome.failure->message()));

        QFuture<ServiceBrowsePtr> start = startBrowse(m_browser.get(), oscType, hostInfoCheck());
        QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs);
        QVERIFY(!outcomeOf(start).ok());

        restart.dismiss();
        if (const auto error = m_network->startDaemon())
            QFAIL(qPrintable(*error));
        QVERIFY(runningBrowse());
    }
};

QTEST_GUILESS_MAIN(AvahiBrowserTest)
#include "test_avahi_browser.moc"
