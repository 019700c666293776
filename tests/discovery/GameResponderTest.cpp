// SPDX-License-Identifier: MIT

// The program's querier against a responder of the game's own kind: it
// never announces and only answers queries, by unicast to a querier on
// another port than 5353, with TTLs of 10 s and no cache-flush bit; a kill
// sends nothing, and only a clean exit says goodbye. Run in a namespace of
// the test's own, beside avahi-daemon and without it.

#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsDnsSdBrowser.h"
#include "proxy/HostInfoCheck.h"
#include "support/AvahiNamespace.h"
#include "support/FoundServicePrinting.h"
#include "support/MdnsResponder.h"
#include "support/NetworkNamespaceEntry.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
constexpr int waitMs = 10000;

QString served(const ServiceBrowse &browse)
{
    const std::optional<FoundService> s = browse.servedService();
    return s ? at(s->name.value_or(QString()), s->port.value_or(0)) : QString();
}

enum class Ending { Kill, CleanExit };

void putU16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

void putName(QByteArray &out, const QList<QByteArray> &labels)
{
    for (const QByteArray &label : labels) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
}

// An announcement as a host on the network sends it: the instance's PTR and
// its SRV at port, in one multicast response.
QByteArray announcement(const QByteArray &instance, quint16 port)
{
    const QList<QByteArray> type{"_oscjson", "_tcp", "local"};
    QList<QByteArray> name{instance};
    name += type;
    QByteArray out;
    putU16(out, 0);
    putU16(out, 0x8400);
    putU16(out, 0);
    putU16(out, 2);
    putU16(out, 0);
    putU16(out, 0);
    putName(out, type);
    putU16(out, 12);
    putU16(out, 1);
    putU16(out, 0);
    putU16(out, 4500);
    QByteArray target;
    putName(target, name);
    putU16(out, quint16(target.size()));
    out += target;
    putName(out, name);
    putU16(out, 33);
    putU16(out, 1);
    putU16(out, 0);
    putU16(out, 120);
    QByteArray srv;
    putU16(srv, 0);
    putU16(srv, 0);
    putU16(srv, port);
    putName(srv, {"intruder", "local"});
    putU16(out, quint16(srv.size()));
    out += srv;
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class GameResponderTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsDnsSdBrowser> m_browser;
    QStringList m_console;

    ServiceBrowsePtr runningBrowse(ServiceChoice choice = {}, DnsSdBrowser *browser = nullptr)
    {
        QFuture<ServiceBrowsePtr> start = startBrowse(browser ? browser : m_browser.get(), oscType,
                                                      hostInfoCheck(), std::move(choice));
        [&] { QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs); }();
        const Outcome<ServiceBrowsePtr> outcome =
            start.isFinished() ? outcomeOf(start) : Outcome<ServiceBrowsePtr>{};
        return outcome.ok() ? *outcome.value : nullptr;
    }

    static std::unique_ptr<MdnsResponder> game(const QString &name, bool goodbye = false)
    {
        return std::make_unique<MdnsResponder>(name, QString(), goodbye,
                                               MdnsResponder::Kind::AnswerOnly);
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
        Console::setSink([this](Console::Stream, const QString &line) { m_console << line; });
        m_browser = std::make_unique<MdnsDnsSdBrowser>();
    }

    void cleanupTestCase()
    {
        m_browser.reset();
        Console::setSink({});
        m_network.reset();
    }

    // Nothing is announced: the browse's own queries find the game, whether
    // it runs before the browse starts or starts long after.
    void findsAGameThatNeverAnnounces_data()
    {
        QTest::addColumn<bool>("startedFirst");
        QTest::addColumn<bool>("withAvahi");
        QTest::newRow("running before the browse, beside avahi") << true << true;
        QTest::newRow("started after the browse, beside avahi") << false << true;
        QTest::newRow("started after the browse, no avahi-daemon") << false << false;
    }
    void findsAGameThatNeverAnnounces()
    {
        QFETCH(bool, startedFirst);
        QFETCH(bool, withAvahi);
        if (!withAvahi)
            m_network->stopDaemon();
        const auto restore = qScopeGuard([&] {
            if (!withAvahi)
                m_network->startDaemon();
        });
        const auto vrchat = game(u"VRChat-Client-A1B2C3"_qs);
        if (startedFirst) {
            if (const auto error = vrchat->start())
                QFAIL(qPrintable(*error));
        }
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        if (!startedFirst) {
            // Past the first queries: only the ones made while searching find it.
            QTest::qWait(2500);
            QVERIFY(browse->foundServices().isEmpty());
            if (const auto error = vrchat->start())
                QFAIL(qPrintable(*error));
        }
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(u"VRChat-Client-A1B2C3"_qs, vrchat->port())},
                                  waitMs);
        QVERIFY(vrchat->answeredAt().has_value());
        // Served, its records outlive the 10 s its answers give them.
        QTest::qWait(11000);
        QCOMPARE(describedAtPorts(browse->foundServices()),
                 QStringList{at(u"VRChat-Client-A1B2C3"_qs, vrchat->port())});
        vrchat->stop();
    }

    // The game ends and starts again on a new port, under a new name or
    // the same one; killed, it says nothing, and the watch of its port
    // notices; a clean exit says goodbye.
    void followsTheGameAcrossRestarts_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<bool>("sameName");
        QTest::newRow("killed, new name") << Ending::Kill << false;
        QTest::newRow("killed, same name") << Ending::Kill << true;
        QTest::newRow("clean exit, new name") << Ending::CleanExit << false;
        QTest::newRow("clean exit, same name") << Ending::CleanExit << true;
    }
    void followsTheGameAcrossRestarts()
    {
        QFETCH(Ending, ending);
        QFETCH(bool, sameName);
        const QString first = u"VRChat-Client-111111"_qs;
        const QString second = sameName ? first : u"VRChat-Client-222222"_qs;
        auto before = game(first, ending == Ending::CleanExit);
        if (const auto error = before->start())
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(first, before->port())}, waitMs);
        const quint16 oldPort = before->port();
        if (ending == Ending::Kill)
            before->kill();
        else
            before->stop();
        QTest::qWait(1000);
        auto after = game(second);
        if (const auto error = after->start())
            QFAIL(qPrintable(*error));
        QVERIFY(after->port() != oldPort);
        QTRY_COMPARE_WITH_TIMEOUT(describedAtPorts(browse->foundServices()),
                                  QStringList{at(second, after->port())}, waitMs);
        after->stop();
    }

    // Other programs on the same computer announce OSCQuery services too:
    // the game's own is served over them, found first or not, and one
    // named outright is served alone.
    void servesTheGamesOwnOverOtherServices()
    {
        auto app = game(u"OSC App"_qs);
        if (const auto error = app->start())
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        const ServiceBrowsePtr named = runningBrowse(ServiceChoice{u"OSC App"_qs});
        QVERIFY(browse && named);
        QTRY_COMPARE_WITH_TIMEOUT(served(*browse), at(u"OSC App"_qs, app->port()), waitMs);
        auto vrchat = game(u"VRChat-Client-C0FFEE"_qs);
        if (const auto error = vrchat->start())
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(served(*browse), at(u"VRChat-Client-C0FFEE"_qs, vrchat->port()),
                                  waitMs);
        QCOMPARE(served(*named), at(u"OSC App"_qs, app->port()));
        vrchat->kill();
        QTRY_COMPARE_WITH_TIMEOUT(served(*browse), at(u"OSC App"_qs, app->port()), waitMs);
        app->kill();
        QTRY_COMPARE_WITH_TIMEOUT(served(*named), QString(), waitMs);
    }

    // A host on the network that floods announcements of OSCQuery services
    // at ports of this computer changes nothing: the browse follows a
    // bounded number of instances, none of them is listed, and the game's
    // own stays served.
    void aFloodFromTheNetworkChangesNothing()
    {
        auto vrchat = game(u"VRChat-Client-F100D0"_qs);
        if (const auto error = vrchat->start())
            QFAIL(qPrintable(*error));
        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTRY_COMPARE_WITH_TIMEOUT(served(*browse), at(u"VRChat-Client-F100D0"_qs, vrchat->port()),
                                  waitMs);
        // The socket is made in the peer's namespace, and stays there.
        if (const auto error = enterNetworkNamespace(m_network->peerNamespaceName()))
            QFAIL(qPrintable(*error));
        QUdpSocket intruder;
        const bool bound = intruder.bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::ShareAddress);
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            QFAIL(qPrintable(*error));
        QVERIFY2(bound, qPrintable(intruder.errorString()));
        intruder.setMulticastInterface(
            QNetworkInterface::interfaceFromName(m_network->peerInterfaceName()));
        for (int i = 0; i < 2000; ++i) {
            intruder.writeDatagram(
                announcement("Flood-" + QByteArray::number(i), quint16(20000 + i % 100)),
                QHostAddress(QStringLiteral("224.0.0.251")), 5353);
            if (i % 100 == 99)
                QTest::qWait(20);
        }
        // A goodbye packet, and a packet cut short, for good measure.
        intruder.writeDatagram(announcement("VRChat-Client-F100D0", 1).left(40),
                               QHostAddress(QStringLiteral("224.0.0.251")), 5353);
        QTest::qWait(3000);
        QCOMPARE(describedAtPorts(browse->foundServices()),
                 QStringList{at(u"VRChat-Client-F100D0"_qs, vrchat->port())});
        vrchat->stop();
    }

    // The querier asks only while it searches, and only this computer: its
    // queries are heard on UDP 5353 here, looped back, and never in the
    // peer's namespace across the link.
    void asksThisComputerOnlyAndOnlyWhileSearching()
    {
        // Every query of the querier's, by where it was heard.
        const auto listener = [this](const QString &space) {
            if (const auto error = enterNetworkNamespace(space))
                qFatal("%s", qPrintable(*error));
            auto socket = std::make_unique<QUdpSocket>();
            const bool bound =
                socket->bind(QHostAddress::AnyIPv4, 5353,
                             QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
            const QString interface = space == m_network->namespaceName()
                                          ? m_network->interfaceName()
                                          : m_network->peerInterfaceName();
            const bool joined =
                socket->joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.251")),
                                           QNetworkInterface::interfaceFromName(interface));
            if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
                qFatal("%s", qPrintable(*error));
            return bound && joined ? std::move(socket) : nullptr;
        };
        const auto here = listener(m_network->namespaceName());
        const auto peer = listener(m_network->peerNamespaceName());
        QVERIFY(here && peer);
        // Queries leave from a port other than 5353: the responders' own
        // traffic is told apart by its port.
        const auto queries = [](QUdpSocket &socket) {
            int count = 0;
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const QByteArray data = datagram.data();
                if (datagram.senderPort() != 5353 && data.size() >= 12 && !(data.at(2) & 0x80))
                    ++count;
            }
            return count;
        };

        // The peer can hear a query that does leave this computer: one sent
        // out of the link on purpose, from an ephemeral port as ours are.
        {
            QUdpSocket outward;
            QVERIFY(outward.bind(QHostAddress::AnyIPv4, 0));
            outward.setMulticastInterface(
                QNetworkInterface::interfaceFromName(m_network->interfaceName()));
            outward.setSocketOption(QAbstractSocket::MulticastTtlOption, 255);
            QByteArray query;
            putU16(query, 0);
            putU16(query, 0);
            putU16(query, 1);
            putU16(query, 0);
            putU16(query, 0);
            putU16(query, 0);
            putName(query, {"_oscjson", "_tcp", "local"});
            putU16(query, 12);
            putU16(query, 1);
            QCOMPARE(
                outward.writeDatagram(query, QHostAddress(QStringLiteral("224.0.0.251")), 5353),
                qint64(query.size()));
            int heardOutside = 0;
            QTRY_VERIFY_WITH_TIMEOUT((heardOutside += queries(*peer)) > 0, 5000);
            queries(*here);
        }

        const ServiceBrowsePtr browse = runningBrowse();
        QVERIFY(browse);
        QTest::qWait(3000);
        const int searching = queries(*here);
        QVERIFY2(searching >= 2 && searching <= 5, qPrintable(QString::number(searching)));

        auto vrchat = game(u"VRChat-Client-5EA2C4"_qs);
        if (const auto error = vrchat->start())
            QFAIL(qPrintable(*error));
        QTRY_COMPARE_WITH_TIMEOUT(served(*browse), at(u"VRChat-Client-5EA2C4"_qs, vrchat->port()),
                                  waitMs);
        QTest::qWait(200);
        queries(*here);
        QTest::qWait(4000);
        QCOMPARE(queries(*here), 0);

        // Killed: its port is watched, and the search starts again.
        vrchat->kill();
        // Counted up, since QTRY reads its condition once more after it holds.
        int heard = 0;
        QTRY_VERIFY_WITH_TIMEOUT((heard += queries(*here)) > 0, 5000);
        QCOMPARE(queries(*peer), 0);
    }

    // The querier says once how it browses: a browser of its own, browsing
    // twice.
    void saysOnceHowItBrowses()
    {
        m_console.clear();
        MdnsDnsSdBrowser browser;
        const ServiceBrowsePtr first = runningBrowse({}, &browser);
        const ServiceBrowsePtr second = runningBrowse({}, &browser);
        QVERIFY(first && second);
        const QStringList said =
            m_console.filter(QStringLiteral("Browsing DNS-SD with Portlantern's own mDNS querier"));
        QCOMPARE(said.size(), qsizetype(1));
        // avahi-daemon shares UDP 5353.
        QVERIFY2(said.first().endsWith(QStringLiteral("hearing announcements on UDP port 5353")),
                 qPrintable(said.first()));
    }
};

QTEST_GUILESS_MAIN(GameResponderTest)
#include "GameResponderTest.moc"
