// SPDX-License-Identifier: MIT

// Our responder as clients meet it. Two network namespaces of the test's
// own: the PC, with our responder and the game's kind of responder, and a
// LAN host across a veth pair with an avahi-daemon of its own. From the LAN,
// avahi-browse resolves our instance at the listener's address and port,
// and so does our own querier, trusting the PC as a LAN app would; on the
// PC, our querier finds the game and never takes our instance for it.

#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsDnsSdBrowser.h"
#include "discovery/mdns/MdnsServiceResponder.h"
#include "proxy/HostInfoCheck.h"
#include "support/AvahiNamespace.h"
#include "support/FakeServiceCheck.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include "common/Pending.h"

#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QString served = QStringLiteral("VRChat-Client-A1B2C3");
const QString ours = QStringLiteral("VRChat-Client-A1B2C3 (Portlantern)");
constexpr quint16 listenerPort = 9124;

QStringList names(const ServiceBrowsePtr &browse)
{
    QStringList names;
    for (const FoundService &service : browse->foundServices())
        names << service.name.value_or(QString());
    return names;
}

} // namespace

class LanResponderClientsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsResponder> m_game;

    std::unique_ptr<MdnsServiceResponder> startResponder()
    {
        MdnsServiceResponder::Options options;
        options.route = MdnsResponderRoute::MulticastAndUnicast;
        options.hostLabel = "portlantern-clients-pc";
        auto responder = std::make_unique<MdnsServiceResponder>(
            options, [](Console::Stream, const QString &) {});
        MdnsAnnouncement announcement;
        announcement.served = served;
        announcement.txt = {"txtvers=1"};
        announcement.port = listenerPort;
        announcement.addresses = {QHostAddress(m_network->address())};
        responder->announce(announcement);
        return responder;
    }

    ServiceBrowsePtr browseWith(MdnsDnsSdBrowser &browser, LocalServiceCheck check)
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(&browser, oscType, std::move(check));
        if (!QTest::qWaitFor([&] { return start.isFinished(); }, 10000))
            return nullptr;
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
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
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            QFAIL(qPrintable(*error));
        m_network->stopDaemon();
        if (const auto error = m_network->startPeerDaemon())
            QFAIL(qPrintable(*error));
        m_game = std::make_unique<MdnsResponder>(served, QString(), false,
                                                 MdnsResponder::Kind::AnswerOnly);
        if (const auto error = m_game->start())
            QFAIL(qPrintable(*error));
    }

    void cleanupTestCase()
    {
        m_game.reset();
        m_network.reset();
    }

    // avahi-browse -r on the LAN host: our instance, at the PC's address and
    // the listener's port, with the game's TXT.
    void avahiBrowseResolvesIt()
    {
        auto responder = startResponder();
        QTRY_VERIFY_WITH_TIMEOUT(responder->isAnswering(), 3000);
        const QStringList command =
            m_network->inPeer({QStringLiteral("avahi-browse"), QStringLiteral("-rpt"), oscType});
        const CommandResult run = runCommand(command, m_network->peerBusEnvironment(), 20s);
        QVERIFY2(run.succeeded(), qPrintable(run.describe(command)));
        const QByteArray expected = ";IPv4;VRChat-Client-A1B2C3\\032\\040Portlantern\\041;"
                                    "_oscjson._tcp;local;portlantern-clients-pc.local;" +
                                    m_network->address().toUtf8() + ";9124;\"txtvers=1\"";
        bool resolved = false;
        for (const QByteArray &line : run.output.split('\n'))
            resolved = resolved || (line.startsWith("=;") && line.endsWith(expected));
        QVERIFY2(resolved, run.output.constData());
    }

    // Our querier on the LAN host, told that the PC's address is its own
    // computer's, as a LAN app trusts the LAN: it hears our announcements.
    void ourQuerierOnTheLanFindsIt()
    {
        if (const auto error = enterNetworkNamespace(m_network->peerNamespaceName()))
            QFAIL(qPrintable(*error));
        MdnsDnsSdBrowser::Options options;
        const QString pc = m_network->address();
        options.thisComputer = [pc] { return QList<QHostAddress>{QHostAddress(pc)}; };
        MdnsDnsSdBrowser browser(options);
        FakeServiceCheck check;
        check.passAll = true;
        const ServiceBrowsePtr browse = browseWith(browser, check.function());
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            QFAIL(qPrintable(*error));
        QVERIFY(browse);
        auto responder = startResponder();
        QTRY_VERIFY_WITH_TIMEOUT(names(browse).contains(ours), 5000);
        for (const FoundService &service : browse->foundServices()) {
            if (service.name == ours) {
                QCOMPARE(service.port, std::optional<quint16>(listenerPort));
                QCOMPARE(service.host, std::optional<QString>(u"portlantern-clients-pc.local"_qs));
            }
        }
    }

    // On the PC our querier lists the game, and never our instance, while
    // the LAN is answered (the control: avahi-browse on the LAN sees it).
    void ourQuerierOnThePcNeverTakesIt()
    {
        auto responder = startResponder();
        QTRY_VERIFY_WITH_TIMEOUT(responder->isAnswering(), 3000);
        MdnsDnsSdBrowser browser;
        FakeServiceCheck check;
        check.passAll = true;
        const ServiceBrowsePtr browse = browseWith(browser, check.function());
        QVERIFY(browse);
        QTRY_VERIFY_WITH_TIMEOUT(names(browse).contains(served), 10000);
        const QStringList command =
            m_network->inPeer({QStringLiteral("avahi-browse"), QStringLiteral("-pt"), oscType});
        const CommandResult run = runCommand(command, m_network->peerBusEnvironment(), 20s);
        QVERIFY2(run.output.contains("VRChat-Client-A1B2C3\\032\\040Portlantern\\041"),
                 run.output.constData());
        QTest::qWait(2000);
        QCOMPARE(names(browse), QStringList{served});
    }
};

QTEST_GUILESS_MAIN(LanResponderClientsTest)
#include "LanResponderClientsTest.moc"
