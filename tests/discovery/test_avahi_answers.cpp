// SPDX-License-Identifier: MIT

#include "FakeAvahiDaemon.h"

#include "discovery/AvahiDnsSdBrowser.h"
#include "discovery/ServiceBrowse.h"
#include "support/AvahiNamespace.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FakeServiceCheck.h"
#include "support/FoundServicePrinting.h"
#include "support/PrivateBus.h"

#include "common/Pending.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
constexpr int waitMs = 10000;

QVariant byteStrings(const QByteArrayList &entries)
{
    QDBusArgument argument;
    argument.beginArray(QMetaType::fromType<QByteArray>());
    for (const QByteArray &entry : entries)
        argument << entry;
    argument.endArray();
    return QVariant::fromValue(argument);
}

// A ResolveService reply: interface, protocol, name, type, domain, host,
// aprotocol, address, port, txt, flags.
QVariantList resolveReply(const QString &name, const QVariant &port, const QVariant &txt)
{
    return {2,
            1,
            name,
            oscType,
            QStringLiteral("local"),
            QStringLiteral("gaming-pc.local"),
            -1,
            QString(),
            port,
            txt,
            13u};
}

QVariantList itemArguments(const QString &name)
{
    return {2, 0, name, oscType, QStringLiteral("local"), 4u};
}

} // namespace

Q_DECLARE_METATYPE(FakeAvahiDaemon::StartAnswer)

// The Avahi backend against a scripted daemon, for the answers and signals a
// real avahi-daemon cannot be made to give.
class AvahiAnswersTest : public QObject
{
    Q_OBJECT

    PrivateBus m_bus;
    const QString m_daemonConnection = QStringLiteral("fake-avahi-daemon");
    const QString m_browserConnection = QStringLiteral("avahi-answers-browser");
    const QString m_foreignConnection = QStringLiteral("avahi-answers-foreign");
    std::unique_ptr<FakeAvahiDaemon> m_daemon;
    std::unique_ptr<AvahiDnsSdBrowser> m_browser;
    // The backend is under test here, not the check: every instance passes.
    FakeServiceCheck m_check;

    QDBusConnection browserBus() const { return QDBusConnection(m_browserConnection); }

    ServiceBrowsePtr runningBrowse()
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(m_browser.get(), oscType, m_check.function());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs); }();
        const Outcome<ServiceBrowsePtr> outcome =
            start.isFinished() ? outcomeOf(start) : Outcome<ServiceBrowsePtr>{};
        return outcome.ok() ? *outcome.value : nullptr;
    }

private slots:
    void initTestCase()
    {
        m_check.passAll = true;
        if (const std::optional<QString> error = m_bus.start())
            SKIP_UNLESS_CI(*error);
        QDBusConnection daemonBus =
            QDBusConnection::connectToBus(m_bus.address(), m_daemonConnection);
        QVERIFY(daemonBus.isConnected());
        m_daemon = std::make_unique<FakeAvahiDaemon>(daemonBus);
        if (const std::optional<QString> error = m_daemon->serve())
            QFAIL(qPrintable(*error));
        QVERIFY(QDBusConnection::connectToBus(m_bus.address(), m_browserConnection).isConnected());
        QVERIFY(QDBusConnection::connectToBus(m_bus.address(), m_foreignConnection).isConnected());
    }

    void cleanupTestCase()
    {
        m_browser.reset();
        m_daemon.reset();
        for (const QString &name : {m_daemonConnection, m_browserConnection, m_foreignConnection})
            QDBusConnection::disconnectFromBus(name);
        m_bus.stop();
    }

    void init()
    {
        m_daemon->startAnswer = FakeAvahiDaemon::StartAnswer::Begin;
        m_daemon->resolveReply = resolveReply(u"Real"_qs, QVariant::fromValue(quint16(9000)),
                                              byteStrings({"txtvers=1"}));
        m_browser = std::make_unique<AvahiDnsSdBrowser>(browserBus());
    }

    void cleanup() { m_browser.reset(); }

    void startAnswers_data()
    {
        QTest::addColumn<FakeAvahiDaemon::StartAnswer>("answer");
        QTest::addColumn<QString>("cause"); // empty when browsing begins
        QTest::addColumn<QString>("message");
        using A = FakeAvahiDaemon::StartAnswer;
        QTest::newRow("begun") << A::Begin << QString() << QString();
        QTest::newRow("Start refused")
            << A::Refuse << u"org.freedesktop.Avahi.BadStateError"_qs << u"Bad state"_qs;
        QTest::newRow("browser fails before Start is answered")
            << A::FailFirst << u"org.freedesktop.Avahi.NoNetworkError"_qs
            << u"avahi-daemon could not browse"_qs;
    }
    void startAnswers()
    {
        QFETCH(FakeAvahiDaemon::StartAnswer, answer);
        QFETCH(QString, cause);
        QFETCH(QString, message);
        m_daemon->startAnswer = answer;
        QSignalSpy begun(m_browser.get(), &DnsSdBrowser::browsingBegun);
        QSignalSpy failed(m_browser.get(), &DnsSdBrowser::browsingFailed);

        QFuture<ServiceBrowsePtr> start = startBrowse(m_browser.get(), oscType, m_check.function());
        QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs);
        QCOMPARE(m_daemon->lastPrepare, (QVariantList{-1, -1, oscType, QString(), 0u}));
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        QCoreApplication::processEvents();
        if (cause.isEmpty()) {
            QVERIFY(outcome.ok());
            QCOMPARE(begun.size(), 1);
            QCOMPARE(begun[0][0].toString(), (*outcome.value)->id());
            QVERIFY(failed.isEmpty());
        } else {
            QVERIFY(!outcome.ok());
            QVERIFY(begun.isEmpty());
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed[0][1].toString(), cause);
            QCOMPARE(failed[0][2].toString(), message);
        }
    }

    void onlyTheDaemonsWellFormedSignalsCount()
    {
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);

        // Another client on the bus speaks for the browser object. The bus
        // keeps its messages in order, so once the browser's connection has
        // answered its call, the signal has been queued for delivery.
        QDBusConnection foreign(m_foreignConnection);
        QDBusMessage forged = QDBusMessage::createSignal(
            m_daemon->browserPath(), u"org.freedesktop.Avahi.ServiceBrowser"_qs, u"ItemNew"_qs);
        forged.setArguments(itemArguments(u"Forged"_qs));
        QVERIFY(foreign.send(forged));
        foreign.call(QDBusMessage::createMethodCall(browserBus().baseService(), u"/nothing"_qs,
                                                    u"org.example.Nothing"_qs, u"Ping"_qs),
                     QDBus::Block, 5000);

        m_daemon->emitBrowserSignal(u"ItemNew"_qs,
                                    {u"2"_qs, u"0"_qs, u"Malformed"_qs, oscType, u"local"_qs, 4u});
        m_daemon->emitBrowserSignal(u"ItemNew"_qs, itemArguments(u"Real"_qs));
        QTRY_COMPARE_WITH_TIMEOUT(browse->foundServices().size(), 1, waitMs);

        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0][1].value<FoundService>().name, u"Real"_qs);
        // Resolved in the reported domain, and without looking up an address.
        QCOMPARE(m_daemon->lastResolve,
                 (QVariantList{-1, -1, u"Real"_qs, oscType, u"local"_qs, -1, 8u}));
        QCOMPARE(browse->foundServices().first().port, quint16(9000));
    }

    // A running browse whose browser fails, and whose new request the daemon
    // refuses at first, is asked for again, with growing waits, until it
    // is accepted; then its reports count again.
    void failedBrowseIsAskedForAgainUntilAccepted()
    {
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        const QString firstBrowser = m_daemon->browserPath();
        m_daemon->startAnswer = FakeAvahiDaemon::StartAnswer::Refuse;
        m_daemon->emitBrowserSignal(u"Failure"_qs, {u"org.freedesktop.Avahi.NoNetworkError"_qs});
        // Refused twice: two more objects asked for.
        const QString refusedTwice = u"/Client1/ServiceBrowser%1"_qs.arg(
            firstBrowser.section(u"ServiceBrowser"_qs, 1).toInt() + 2);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon->browserPath(), refusedTwice, waitMs);
        m_daemon->startAnswer = FakeAvahiDaemon::StartAnswer::Begin;
        const QString accepted = u"/Client1/ServiceBrowser%1"_qs.arg(
            firstBrowser.section(u"ServiceBrowser"_qs, 1).toInt() + 3);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon->browserPath(), accepted, waitMs);
        QTest::qWait(100); // its Start answered
        m_daemon->emitBrowserSignal(u"ItemNew"_qs, itemArguments(u"Real"_qs));
        QTRY_COMPARE_WITH_TIMEOUT(browse->foundServices().size(), 1, waitMs);
    }

    void resolveReplies_data()
    {
        QTest::addColumn<QVariantList>("reply");
        QTest::addColumn<bool>("resolves");
        QTest::addColumn<TxtRecord>("txt");

        QTest::newRow("TXT entries")
            << resolveReply(u"Real"_qs, QVariant::fromValue(quint16(9000)),
                            byteStrings({"path=/osc", "flag", "empty=", "path=/second", "=no key",
                                         "", QByteArray("bytes=\x00\xff", 8)}))
            << true
            << TxtRecord{{u"path"_qs, QByteArray("/osc")},
                         {u"flag"_qs, std::nullopt},
                         {u"empty"_qs, QByteArray("")},
                         {u"bytes"_qs, QByteArray("\x00\xff", 2)}};
        QTest::newRow("no TXT entries")
            << resolveReply(u"Real"_qs, QVariant::fromValue(quint16(9000)), byteStrings({})) << true
            << TxtRecord{};
        QTest::newRow("port of another type")
            << resolveReply(u"Real"_qs, u"9000"_qs, byteStrings({})) << false << TxtRecord{};
        QTest::newRow("TXT as strings")
            << resolveReply(u"Real"_qs, QVariant::fromValue(quint16(9000)), QStringList{u"a=1"_qs})
            << false << TxtRecord{};
        QTest::newRow("too few values") << QVariantList{2, 1, u"Real"_qs} << false << TxtRecord{};
    }
    void resolveReplies()
    {
        QFETCH(QVariantList, reply);
        QFETCH(bool, resolves);
        QFETCH(TxtRecord, txt);
        m_daemon->resolveReply = reply;

        QFuture<FoundService> resolution =
            m_browser->resolve(u"no-browse"_qs, fakeInstance(u"Real"_qs));
        QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), waitMs);
        const Outcome<FoundService> outcome = outcomeOf(resolution);
        QCOMPARE(outcome.ok(), resolves);
        if (!resolves)
            return;
        FoundService expected = fakeInstance(u"Real"_qs, 9000);
        expected.host = u"gaming-pc.local"_qs;
        expected.txt = txt;
        QCOMPARE(*outcome.value, expected);
    }

    void resolveNeedsANameAndAType()
    {
        FoundService typeOnly;
        typeOnly.type = oscType;
        FoundService nameOnly;
        nameOnly.name = u"Real"_qs;
        for (const FoundService &instance : {typeOnly, nameOnly}) {
            QFuture<FoundService> resolution = m_browser->resolve(u"no-browse"_qs, instance);
            QTRY_VERIFY_WITH_TIMEOUT(resolution.isFinished(), waitMs);
            const Outcome<FoundService> outcome = outcomeOf(resolution);
            QVERIFY(!outcome.ok());
            QCOMPARE(outcome.failure->message(),
                     u"cannot resolve a service instance without name and type"_qs);
        }
    }
};

QTEST_GUILESS_MAIN(AvahiAnswersTest)
#include "test_avahi_answers.moc"
