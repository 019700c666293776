// SPDX-License-Identifier: MIT

// A game's own mDNS responder beside avahi-daemon, found by the program's
// querier: it announces without the cache-flush bit, so after a restart on
// a new port the querier holds a record for each port, and after a quit
// without a goodbye it holds the old one for a long while. The browse
// follows the records and the checks of 127.0.0.1.

#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsDnsSdBrowser.h"
#include "proxy/HostInfoCheck.h"
#include "support/AvahiNamespace.h"
#include "support/FoundServicePrinting.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"
#include "support/TestUpstream.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
constexpr int waitMs = 10000;

} // namespace

class ResponderFollowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsDnsSdBrowser> m_browser;

    ServiceBrowsePtr runningBrowse()
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(m_browser.get(), oscType, hostInfoCheck());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs); }();
        const Outcome<ServiceBrowsePtr> outcome =
            start.isFinished() ? outcomeOf(start) : Outcome<ServiceBrowsePtr>{};
        return outcome.ok() ? *outcome.value : nullptr;
    }

private slots:
    void initTestCase()
    {
        if (const QString why = AvahiNamespace::unavailableReason(); !why.isEmpty())
            SKIP_UNLESS_CI(why);
        m_network = std::make_unique<AvahiNamespace>();
        if (const std::optional<QString> error = m_network->start())
            QFAIL(qPrintable(*error));
        // The responders serve on the namespace's loopback, where the checks go.
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            QFAIL(qPrintable(*error));
        m_browser = std::make_unique<MdnsDnsSdBrowser>();
        Console::setSink([](Console::Stream, const QString &) {});
    }

    void cleanupTestCase()
    {
        Console::setSink({});
        m_browser.reset();
        m_network.reset();
    }

    void followsARestartOnANewPort_data()
    {
        QTest::addColumn<bool>("goodbye");
        QTest::newRow("without a goodbye") << false;
        QTest::newRow("with a goodbye") << true;
    }
    void followsARestartOnANewPort()
    {
        QFETCH(bool, goodbye);
        const QString name = goodbye ? u"Game Polite"_qs : u"Game Abrupt"_qs;
        MdnsResponder game(name, m_network->address(), goodbye);
        if (const auto error = game.start())
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(name, game.port())}, waitMs);
        // A service avahi-daemon publishes, found after the game.
        TestUpstream other;
        auto publication = m_network->publish(u"Published Beside"_qs, oscType, other.port());
        if (const auto error = publication->waitEstablished(10s))
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(browse->foundServices().size(), qsizetype(2), waitMs);

        QStringList seen;
        connect(browse.get(), &ServiceBrowse::foundChanged, this,
                [&] { seen << describedAtPorts(browse->foundServices()).join(u' '); });
        for (int restart = 0; restart < 3; ++restart) {
            const quint16 before = game.port();
            game.stop();
            if (const auto error = game.start())
                QFAIL(qPrintable(*error));
            QVERIFY(game.port() != before);
            QTRY_COMPARE_WITH_TIMEOUT(
                describedAtPorts(browse->foundServices()),
                (QStringList{at(name, game.port()), at(u"Published Beside"_qs, other.port())}),
                waitMs);
        }
        if (!goodbye) {
            // Each move was one change of the listed instance, at its place.
            for (const QString &list : std::as_const(seen))
                QVERIFY2(list.startsWith(name + QLatin1Char(':')), qPrintable(seen.join(u'\n')));
        }
        publication->stop();
        game.stop();
    }

    // A quit without a goodbye leaves its records for minutes; the watch of
    // the port in use drops the instance within its interval, with no
    // request needed, and the next announcement brings it back.
    void quitWithoutGoodbyeIsDroppedByThePortWatch()
    {
        const QString name = u"Game Quitting"_qs;
        MdnsResponder game(name, m_network->address(), false);
        if (const auto error = game.start())
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(name, game.port())}, waitMs);
        game.stop();
        // Every 2 s, and a second for the check itself at most.
        QTRY_VERIFY_WITH_TIMEOUT(browse->foundServices().isEmpty(), 3500);

        if (const auto error = game.start())
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(name, game.port())}, waitMs);
        game.stop();
    }
};

QTEST_GUILESS_MAIN(ResponderFollowTest)
#include "ResponderFollowTest.moc"
