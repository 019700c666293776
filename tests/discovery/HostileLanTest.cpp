// SPDX-License-Identifier: MIT

// The querier against a hostile host on the LAN, and against a broken or
// hostile program on this computer itself. Two network namespaces: the PC,
// with the game's kind of responder and a private JSON API on 127.0.0.1,
// and a LAN host across a veth pair. Each attack is sent as real mDNS
// packets to 224.0.0.251:5353, once from the LAN host's own address and
// once from this computer's: what the LAN sends changes nothing, and each
// such silence is shown against the same packets from this computer, which
// are heard.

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

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));
constexpr int waitMs = 10000;

enum class From { Lan, ThisComputer };

void putU16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

void putU32(QByteArray &out, quint32 value)
{
    putU16(out, quint16(value >> 16));
    putU16(out, quint16(value & 0xffff));
}

QByteArray wireName(const QList<QByteArray> &labels)
{
    QByteArray out;
    for (const QByteArray &label : labels) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
    return out;
}

const QList<QByteArray> typeLabels{"_oscjson", "_tcp", "local"};

QList<QByteArray> instanceLabels(const QByteArray &instance)
{
    return QList<QByteArray>{instance} + typeLabels;
}

// One resource record, its owner name already on the wire.
QByteArray record(const QByteArray &owner, quint16 type, quint32 ttl, const QByteArray &data)
{
    QByteArray out = owner;
    putU16(out, type);
    putU16(out, 1);
    putU32(out, ttl);
    putU16(out, quint16(data.size()));
    return out + data;
}

// A multicast response, as a responder sends it, with these records.
QByteArray response(const QList<QByteArray> &records)
{
    QByteArray out;
    putU16(out, 0);
    putU16(out, 0x8400);
    putU16(out, 0);
    putU16(out, quint16(records.size()));
    putU16(out, 0);
    putU16(out, 0);
    for (const QByteArray &r : records)
        out += r;
    return out;
}

QByteArray ptr(const QByteArray &instance, quint32 ttl)
{
    return record(wireName(typeLabels), 12, ttl, wireName(instanceLabels(instance)));
}

QByteArray srv(const QByteArray &instance, quint16 port, quint32 ttl)
{
    QByteArray data;
    putU16(data, 0);
    putU16(data, 0);
    putU16(data, port);
    data += wireName({"pc", "local"});
    return record(wireName(instanceLabels(instance)), 33, ttl, data);
}

QByteArray announcement(const QByteArray &instance, quint16 port, quint32 ttl = 4500)
{
    return response({ptr(instance, ttl), srv(instance, port, ttl)});
}

// A well-formed packet that is heavy to read: an announcement of instance,
// then `fillers` A records whose names point at one name of 127 labels.
QByteArray heavyPacket(const QByteArray &instance, quint16 port, int fillers)
{
    QList<QByteArray> records{ptr(instance, 4500), srv(instance, port, 4500)};
    qsizetype longName = 12;
    for (const QByteArray &r : records)
        longName += r.size();
    records << record(wireName(QList<QByteArray>(127, QByteArray("x"))), 1, 120, "\1\1\1\1");
    QByteArray pointer;
    putU16(pointer, quint16(0xc000 | longName));
    for (int i = 0; i < fillers; ++i)
        records << record(pointer, 1, 120, "\2\2\2\2");
    return response(records);
}

} // namespace

Q_DECLARE_METATYPE(From)

class HostileLanTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsResponder> m_game;
    std::unique_ptr<TestUpstream> m_oscQuery; // a second real OSCQuery service
    std::unique_ptr<TestUpstream> m_api;      // a private JSON API, no OSCQuery service
    std::unique_ptr<TestUpstream> m_nameless; // JSON with 200, but no NAME
    std::unique_ptr<MdnsDnsSdBrowser> m_browser;
    ServiceBrowsePtr m_browse;
    QStringList m_console;
    QStringList m_servedSeen; // the served instance, at every change of the list
    std::unique_ptr<QUdpSocket> m_lan;
    std::unique_ptr<QUdpSocket> m_local;
    QUdpSocket m_witness; // on the PC's 5353: shows that the LAN's packets arrive

    // How many packets from the LAN host the PC's UDP 5353 has had since last asked.
    int heardFromLan()
    {
        int heard = 0;
        while (m_witness.hasPendingDatagrams()) {
            QHostAddress sender;
            char byte = 0;
            m_witness.readDatagram(&byte, 1, &sender);
            if (sender.isEqual(QHostAddress(m_network->peerAddress())))
                ++heard;
        }
        return heard;
    }

    QString served() const
    {
        const std::optional<FoundService> s = m_browse->servedService();
        return s ? at(s->name.value_or(QString()), s->port.value_or(0)) : QString();
    }
    QString game() const { return at(u"VRChat-Client-A1B2C3"_qs, m_game->port()); }

    // A socket on UDP 5353 that sends as a responder does, from the LAN
    // host's address or from this computer's.
    std::unique_ptr<QUdpSocket> sender(From from, int ttl)
    {
        const bool lan = from == From::Lan;
        if (const auto error = enterNetworkNamespace(lan ? m_network->peerNamespaceName()
                                                         : m_network->namespaceName()))
            qFatal("%s", qPrintable(*error));
        auto socket = std::make_unique<QUdpSocket>();
        const bool bound = socket->bind(QHostAddress::AnyIPv4, 5353,
                                        QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
        // The interface is looked up in the namespace it is in.
        socket->setMulticastInterface(QNetworkInterface::interfaceFromName(
            lan ? m_network->peerInterfaceName() : m_network->interfaceName()));
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            qFatal("%s", qPrintable(*error));
        if (!bound)
            return nullptr;
        socket->setSocketOption(QAbstractSocket::MulticastTtlOption, ttl);
        return socket;
    }

    void send(From from, const QByteArray &packet, int ttl = 255)
    {
        auto &socket = from == From::Lan ? m_lan : m_local;
        socket = sender(from, ttl);
        QVERIFY(socket);
        QCOMPARE(socket->writeDatagram(packet, mdnsGroup, 5353), qint64(packet.size()));
        // Counted up, since QTRY reads its condition once more after it holds.
        int heard = 0;
        if (from == From::Lan)
            QTRY_VERIFY_WITH_TIMEOUT((heard += heardFromLan()) > 0, 2000);
    }

    // Lets the loop run for a while; true when the served instance stayed
    // the game's at every change meanwhile.
    bool gameServedThroughout(int ms)
    {
        m_servedSeen.clear();
        QTest::qWait(ms);
        return served() == game() && std::all_of(m_servedSeen.begin(), m_servedSeen.end(),
                                                 [this](const QString &s) { return s == game(); });
    }

    qsizetype ignored(const QString &name) const
    {
        return m_console.filter(QStringLiteral("Ignoring OSCJSON mDNS service \"%1").arg(name))
            .size();
    }

private slots:
    void initTestCase()
    {
        if (const QString why = AvahiNamespace::unavailableReason(); !why.isEmpty())
            SKIP_UNLESS_CI(why);
        m_network = std::make_unique<AvahiNamespace>();
        if (const std::optional<QString> error = m_network->start())
            QFAIL(qPrintable(*error));
        // The querier, the game and the services run on the PC.
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            QFAIL(qPrintable(*error));
        m_network->stopDaemon();
        QVERIFY(m_witness.bind(QHostAddress::AnyIPv4, 5353,
                               QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        QVERIFY(m_witness.joinMulticastGroup(
            mdnsGroup, QNetworkInterface::interfaceFromName(m_network->interfaceName())));
        Console::setSink([this](Console::Stream, const QString &line) { m_console << line; });
        m_game = std::make_unique<MdnsResponder>(u"VRChat-Client-A1B2C3"_qs, QString(), false,
                                                 MdnsResponder::Kind::AnswerOnly);
        if (const auto error = m_game->start())
            QFAIL(qPrintable(*error));
        m_oscQuery = std::make_unique<TestUpstream>();
        m_api = std::make_unique<TestUpstream>();
        m_api->answersHostInfo = false;
        m_api->setResponder([](const QByteArray &head) {
            return head.startsWith("GET /secret.txt ")
                       ? TestUpstream::response(200, "the secret\n")
                       : TestUpstream::response(404, R"({"error":"no such path"})",
                                                {{"content-type", "application/json"}});
        });
        m_nameless = std::make_unique<TestUpstream>();
        m_nameless->answersHostInfo = false;
        m_nameless->respondWith(TestUpstream::response(200, R"({"status":"ok","port":1})",
                                                       {{"content-type", "application/json"}}));
    }

    void cleanupTestCase()
    {
        m_game.reset();
        Console::setSink({});
        m_network.reset();
    }

    // Each test function meets a querier of its own, with the game served.
    void init()
    {
        m_console.clear();
        heardFromLan();
        m_browser = std::make_unique<MdnsDnsSdBrowser>();
        HostInfoCheckOptions quick;
        quick.retryWithin = 600ms;
        quick.firstRetryDelay = 100ms;
        quick.maxRetryDelay = 200ms;
        QFuture<ServiceBrowsePtr> start =
            startBrowse(m_browser.get(), oscType, hostInfoCheck(quick));
        QTRY_VERIFY_WITH_TIMEOUT(start.isFinished(), waitMs);
        const Outcome<ServiceBrowsePtr> outcome = outcomeOf(start);
        QVERIFY(outcome.ok());
        m_browse = *outcome.value;
        connect(m_browse.get(), &ServiceBrowse::foundChanged, this,
                [this] { m_servedSeen << served(); });
        QTRY_COMPARE_WITH_TIMEOUT(served(), game(), waitMs);
    }

    void cleanup()
    {
        m_browse.reset();
        m_browser.reset();
        m_lan.reset();
        m_local.reset();
    }

    // The game's SRV record at another port: from the LAN it is not heard;
    // from this computer the port is taken only when it serves HOST_INFO.
    void forgedPortMove_data()
    {
        QTest::addColumn<From>("from");
        QTest::addColumn<bool>("toOscQuery");
        QTest::addColumn<bool>("moved");
        QTest::newRow("LAN, to an OSCQuery service's port") << From::Lan << true << false;
        QTest::newRow("this computer, to the JSON API's port")
            << From::ThisComputer << false << false;
        QTest::newRow("this computer, to an OSCQuery service's port (heard)")
            << From::ThisComputer << true << true;
    }
    void forgedPortMove()
    {
        QFETCH(From, from);
        QFETCH(bool, toOscQuery);
        QFETCH(bool, moved);
        const quint16 port = toOscQuery ? m_oscQuery->port() : m_api->port();
        send(from, response({srv("VRChat-Client-A1B2C3", port, 120)}));
        if (moved) {
            QTRY_COMPARE_WITH_TIMEOUT(served(), at(u"VRChat-Client-A1B2C3"_qs, port), waitMs);
            return;
        }
        QVERIFY(gameServedThroughout(2000));
    }

    // A rival instance of the game's kind at the API's port, then a goodbye
    // for the game. From the LAN neither is heard; from this computer the
    // rival is never listed, and the game is found again at once.
    void rivalAndGoodbye_data()
    {
        QTest::addColumn<From>("from");
        QTest::addColumn<bool>("rivalServes");
        QTest::addColumn<bool>("rivalListed");
        QTest::newRow("LAN, rival at an OSCQuery service") << From::Lan << true << false;
        QTest::newRow("this computer, rival at the JSON API")
            << From::ThisComputer << false << false;
        QTest::newRow("this computer, rival at an OSCQuery service (heard)")
            << From::ThisComputer << true << true;
    }
    void rivalAndGoodbye()
    {
        QFETCH(From, from);
        QFETCH(bool, rivalServes);
        QFETCH(bool, rivalListed);
        const quint16 port = rivalServes ? m_oscQuery->port() : m_api->port();
        const QString rival = at(u"VRChat-Client-EVIL01"_qs, port);
        send(from, announcement("VRChat-Client-EVIL01", port));
        send(from, response({ptr("VRChat-Client-A1B2C3", 0)}));
        if (rivalListed) {
            QTRY_VERIFY_WITH_TIMEOUT(describedAtPorts(m_browse->foundServices()).contains(rival),
                                     waitMs);
            return;
        }
        if (from == From::Lan) {
            QVERIFY(gameServedThroughout(3000));
        } else {
            // The goodbye is this computer's to give: the search finds the game again.
            QTest::qWait(3000);
            QTRY_COMPARE_WITH_TIMEOUT(served(), game(), 3000);
            QVERIFY2(ignored(u"VRChat-Client-EVIL01"_qs) > 0, qPrintable(m_console.join('\n')));
        }
        QVERIFY(!describedAtPorts(m_browse->foundServices()).contains(rival));
    }

    // More fake instances than a browse follows, at the API's port with long
    // TTLs, then a goodbye for the game; then the game under a new name.
    void fakeInstancesAndGoodbye_data()
    {
        QTest::addColumn<From>("from");
        QTest::newRow("LAN") << From::Lan;
        QTest::newRow("this computer") << From::ThisComputer;
    }
    void fakeInstancesAndGoodbye()
    {
        QFETCH(From, from);
        for (int i = 0; i < 40; ++i)
            send(from, announcement("Fake-" + QByteArray::number(i), m_api->port()));
        send(from, response({ptr("VRChat-Client-A1B2C3", 0)}));
        if (from == From::Lan) {
            QVERIFY(gameServedThroughout(3000));
            QCOMPARE(ignored(u"Fake-"_qs), 0);
            return;
        }
        // Heard and checked, but the game is not crowded out.
        QTRY_VERIFY_WITH_TIMEOUT(ignored(u"Fake-"_qs) > 0, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(served(), game(), 5000);
        const MdnsDnsSdBrowser::Held held = m_browser->held();
        QVERIFY(held.reported <= MdnsDnsSdBrowser::maxInstances);
        // A game started under a new name meanwhile is served too.
        auto other = std::make_unique<MdnsResponder>(u"VRChat-Client-B2B2B2"_qs, QString(), false,
                                                     MdnsResponder::Kind::AnswerOnly);
        if (const auto error = other->start())
            QFAIL(qPrintable(*error));
        QTRY_VERIFY_WITH_TIMEOUT(describedAtPorts(m_browse->foundServices())
                                     .contains(at(u"VRChat-Client-B2B2B2"_qs, other->port())),
                                 waitMs);
        other->kill();
    }

    // A bounded flood of random announcements. From the LAN nothing of it
    // reaches the cache and the game stays served; from this computer it is
    // heard, the querier's lists keep to their bounds, and the game is
    // served again once it ends.
    void floodOfAnnouncements_data()
    {
        QTest::addColumn<From>("from");
        QTest::newRow("LAN") << From::Lan;
        QTest::newRow("this computer") << From::ThisComputer;
    }
    void floodOfAnnouncements()
    {
        QFETCH(From, from);
        const qsizetype before = m_browser->held().records;
        qsizetype most = before;
        auto socket = sender(from, 255);
        QVERIFY(socket);
        QRandomGenerator random(26);
        for (int i = 0; i < 3000; ++i) {
            const QByteArray name = "R-" + QByteArray::number(random.generate(), 16);
            socket->writeDatagram(announcement(name, quint16(20000 + random.bounded(20000))),
                                  mdnsGroup, 5353);
            if (i % 100 == 99) {
                QTest::qWait(10);
                most = std::max(most, m_browser->held().records);
            }
        }
        if (from == From::Lan) {
            QVERIFY(gameServedThroughout(1000));
            QVERIFY(heardFromLan() > 0);
            QCOMPARE(m_browser->held().records, before);
            return;
        }
        QTest::qWait(200);
        const MdnsDnsSdBrowser::Held held = m_browser->held();
        QVERIFY2(std::max(most, held.records) > before, "the flood was not heard");
        QVERIFY(held.records <= 512);
        QVERIFY(held.reported <= MdnsDnsSdBrowser::maxInstances);
        QVERIFY(held.rejected <= MdnsDnsSdBrowser::maxRejected);
        QTRY_COMPARE_WITH_TIMEOUT(served(), game(), 3000);
    }

    // Well-formed packets whose names point, hundreds of times, at one name
    // of 127 labels: refused whole wherever they come from, while the same
    // shape with a few such names is read when this computer sends it.
    void heavyPackets_data()
    {
        QTest::addColumn<From>("from");
        QTest::addColumn<int>("fillers");
        QTest::addColumn<bool>("heard");
        QTest::newRow("LAN, light") << From::Lan << 1 << false;
        QTest::newRow("LAN, heavy") << From::Lan << 500 << false;
        QTest::newRow("this computer, heavy") << From::ThisComputer << 500 << false;
        QTest::newRow("this computer, light (heard)") << From::ThisComputer << 1 << true;
    }
    void heavyPackets()
    {
        QFETCH(From, from);
        QFETCH(int, fillers);
        QFETCH(bool, heard);
        const QByteArray packet = heavyPacket("Heavy-1", m_api->port(), fillers);
        QVERIFY(packet.size() <= 9000);
        for (int i = 0; i < 50; ++i)
            send(from, packet);
        if (heard) {
            QTRY_VERIFY_WITH_TIMEOUT(ignored(u"Heavy-1"_qs) > 0, waitMs);
            return;
        }
        QVERIFY(gameServedThroughout(2000));
        QCOMPARE(ignored(u"Heavy-1"_qs), 0);
    }

    // A goodbye for the game from off the link, with an IP TTL of 1, is not
    // heard; the same goodbye from this computer ends the game's records.
    void goodbyeWithTtlOne_data()
    {
        QTest::addColumn<From>("from");
        QTest::newRow("LAN") << From::Lan;
        QTest::newRow("this computer (heard)") << From::ThisComputer;
    }
    void goodbyeWithTtlOne()
    {
        QFETCH(From, from);
        send(from, response({ptr("VRChat-Client-A1B2C3", 0)}), 1);
        if (from == From::Lan) {
            QVERIFY(gameServedThroughout(3000));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_servedSeen.contains(QString()), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(served(), game(), 3000);
    }

    // A local service announced from this computer is listed only when it
    // answers HOST_INFO as an OSCQuery service does.
    void localServicesAndTheirHostInfo_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("listed");
        QTest::newRow("a JSON API that answers 404") << u"api"_qs << false;
        QTest::newRow("JSON with 200 but no NAME") << u"nameless"_qs << false;
        QTest::newRow("an OSCQuery service (listed)") << u"oscquery"_qs << true;
    }
    void localServicesAndTheirHostInfo()
    {
        QFETCH(QString, service);
        QFETCH(bool, listed);
        const quint16 port = service == u"api"_qs        ? m_api->port()
                             : service == u"nameless"_qs ? m_nameless->port()
                                                         : m_oscQuery->port();
        send(From::ThisComputer, announcement("Local-App", port));
        const QString entry = at(u"Local-App"_qs, port);
        if (listed) {
            QTRY_VERIFY_WITH_TIMEOUT(describedAtPorts(m_browse->foundServices()).contains(entry),
                                     waitMs);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(ignored(u"Local-App"_qs) > 0, waitMs);
        QVERIFY(!describedAtPorts(m_browse->foundServices()).contains(entry));
        QCOMPARE(served(), game());
    }
};

QTEST_GUILESS_MAIN(HostileLanTest)
#include "HostileLanTest.moc"
