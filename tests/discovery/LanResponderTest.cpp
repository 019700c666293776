// SPDX-License-Identifier: MIT

// Our responder for what the listener serves, in two network namespaces of
// the test's own: the PC, where it runs, and a LAN host across a veth pair,
// which asks and listens as LAN clients do. Every packet heard is read with
// our own parser; avahi-browse on the LAN host resolves what we announce.

#include "discovery/mdns/DnsMessage.h"
#include "discovery/mdns/MdnsServiceResponder.h"
#include "support/AvahiNamespace.h"
#include "support/NetworkNamespaceEntry.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTest>
#include <QUdpSocket>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));
const QString served = QStringLiteral("VRChat-Client-A1B2C3");
const QByteArray ourInstance = "VRChat-Client-A1B2C3 (Portlantern)";
constexpr quint16 listenerPort = 9123;

struct Heard
{
    DnsMessage message;
    QHostAddress sender;
    QHostAddress destination;
    QByteArray bytes;
};

QList<DnsRecord> recordsOf(const Heard &heard, quint16 type)
{
    QList<DnsRecord> records;
    for (const DnsRecord &record : heard.message.records) {
        if (record.type == type)
            records.append(record);
    }
    return records;
}

DnsName instanceName(const QByteArray &label)
{
    return DnsName{label} + dnsName("_oscjson._tcp.local");
}

bool mentions(const Heard &heard, const DnsName &name)
{
    return std::any_of(heard.message.records.begin(), heard.message.records.end(),
                       [&](const DnsRecord &r) {
                           return sameDnsName(r.name, name) || sameDnsName(r.target, name);
                       });
}

QByteArray query(quint16 id, const QList<DnsQuestion> &questions,
                 const QList<DnsRecord> &known = {})
{
    DnsOutgoing message;
    message.id = id;
    message.questions = questions;
    message.answers = known;
    return writeDnsMessage(message);
}

} // namespace

Q_DECLARE_METATYPE(MdnsResponderRoute)

class LanResponderTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<AvahiNamespace> m_network;
    std::unique_ptr<MdnsServiceResponder> m_responder;
    QStringList m_log;
    std::unique_ptr<QUdpSocket> m_lan5353; // the LAN host's mDNS port, joined

    // A UDP socket made in the LAN host's namespace: on 5353, shared and
    // joined to the group, or on a port of its own.
    std::unique_ptr<QUdpSocket> lanSocket(bool on5353)
    {
        return socketIn(m_network->peerNamespaceName(), m_network->peerInterfaceName(), on5353,
                        true);
    }
    std::unique_ptr<QUdpSocket> socketIn(const QString &space, const QString &interfaceName,
                                         bool on5353, bool loopback)
    {
        if (const auto error = enterNetworkNamespace(space))
            qFatal("%s", qPrintable(*error));
        auto socket = std::make_unique<QUdpSocket>();
        const bool bound = socket->bind(QHostAddress::AnyIPv4, on5353 ? 5353 : 0,
                                        QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
        const QNetworkInterface interface = QNetworkInterface::interfaceFromName(interfaceName);
        if (bound && on5353)
            socket->joinMulticastGroup(mdnsGroup, interface);
        socket->setMulticastInterface(interface);
        if (const auto error = enterNetworkNamespace(m_network->namespaceName()))
            qFatal("%s", qPrintable(*error));
        if (!bound)
            return nullptr;
        socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, loopback ? 1 : 0);
        return socket;
    }

    // What socket hears within ms, each packet read with our parser.
    static QList<Heard> listen(QUdpSocket &socket, int ms)
    {
        QList<Heard> heard;
        QElapsedTimer clock;
        clock.start();
        do {
            QTest::qWait(20);
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const std::optional<DnsMessage> message = parseDnsMessage(datagram.data());
                if (!message)
                    qWarning("a packet our parser refuses, from %s",
                             qPrintable(datagram.senderAddress().toString()));
                else
                    heard.append(Heard{*message, datagram.senderAddress(),
                                       datagram.destinationAddress(), datagram.data()});
            }
        } while (clock.elapsed() < ms);
        return heard;
    }

    // Responses from the PC that speak of name.
    QList<Heard> fromPc(const QList<Heard> &heard, const DnsName &name) const
    {
        QList<Heard> ours;
        for (const Heard &h : heard) {
            if (h.message.isResponse() && h.sender.isEqual(QHostAddress(m_network->address())) &&
                mentions(h, name))
                ours.append(h);
        }
        return ours;
    }

    MdnsAnnouncement announcement(quint16 port = listenerPort, const QString &name = served) const
    {
        MdnsAnnouncement a;
        a.served = name;
        a.txt = {"txtvers=1"};
        a.port = port;
        a.addresses = {QHostAddress(m_network->address())};
        return a;
    }

    // A responder on the PC, started and past its probes and announcements
    // (and their second's limit), the LAN's 5353 drained.
    void startResponder(MdnsResponderRoute route)
    {
        MdnsServiceResponder::Options options;
        options.route = route;
        options.hostLabel = "portlantern-test-pc";
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [this](Console::Stream, const QString &line) { m_log << line; });
        m_responder->announce(announcement());
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 3000);
        listen(*m_lan5353, route == MdnsResponderRoute::MulticastAndUnicast ? 2200 : 100);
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
        // Only our responder speaks for the PC.
        m_network->stopDaemon();
        m_lan5353 = lanSocket(true);
        QVERIFY(m_lan5353);
    }

    void cleanupTestCase()
    {
        m_responder.reset();
        m_lan5353.reset();
        m_network.reset();
    }

    void cleanup()
    {
        m_responder.reset();
        m_log.clear();
        if (m_lan5353)
            listen(*m_lan5353, 50);
    }

    // Probes first, then two announcements a second apart, with the PTR in
    // the answers and SRV, TXT and A in the additional section.
    void probesThenAnnounces()
    {
        MdnsServiceResponder::Options options;
        options.route = MdnsResponderRoute::MulticastAndUnicast;
        options.hostLabel = "portlantern-test-pc";
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [this](Console::Stream, const QString &line) { m_log << line; });
        m_responder->announce(announcement());
        const QList<Heard> announcements =
            fromPc(listen(*m_lan5353, 2600), instanceName(ourInstance));
        QCOMPARE(announcements.size(), 2);
        for (const Heard &a : announcements) {
            QVERIFY(a.destination.isEqual(mdnsGroup));
            QCOMPARE(a.message.answerCount, quint16(2));
            QCOMPARE(a.message.records.at(0).type, DnsType::PTR);
            QVERIFY(!a.message.records.at(0).cacheFlush);
            QCOMPARE(a.message.records.at(0).target, instanceName(ourInstance));
            const QList<DnsRecord> srv = recordsOf(a, DnsType::SRV);
            const QList<DnsRecord> addressRecords = recordsOf(a, DnsType::A);
            QCOMPARE(srv.size(), 1);
            QCOMPARE(srv.first().port, listenerPort);
            QVERIFY(srv.first().cacheFlush);
            QCOMPARE(addressRecords.size(), 1);
            QVERIFY(sameDnsName(addressRecords.first().name, srv.first().target));
            QCOMPARE(QHostAddress(addressRecords.first().address.toHex().toUInt(nullptr, 16)),
                     QHostAddress(m_network->address()));
            QCOMPARE(recordsOf(a, DnsType::TXT).first().strings, QList<QByteArray>{"txtvers=1"});
        }
        QCOMPARE(m_log
                     .filter(QStringLiteral("mDNS: announcing \"") +
                             QString::fromUtf8(ourInstance) +
                             QStringLiteral("\" as portlantern-test-pc.local at ") +
                             m_network->address() + QStringLiteral(" port 9123"))
                     .size(),
                 1);
    }

    void probesAreQuestionsWithAuthority()
    {
        auto lan = lanSocket(true);
        QVERIFY(lan);
        MdnsServiceResponder::Options options;
        options.route = MdnsResponderRoute::MulticastAndUnicast;
        options.hostLabel = "portlantern-test-pc";
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [](Console::Stream, const QString &) {});
        m_responder->announce(announcement());
        QList<Heard> probes;
        for (const Heard &h : listen(*lan, 1500)) {
            if (!h.message.isResponse() && h.sender.isEqual(QHostAddress(m_network->address())))
                probes.append(h);
        }
        QCOMPARE(probes.size(), 3);
        for (const Heard &probe : probes) {
            QCOMPARE(probe.message.questions.size(), 2);
            QVERIFY(probe.message.questions.first().wantsUnicast());
            QCOMPARE(probe.message.questions.first().name, instanceName(ourInstance));
            QVERIFY(probe.message.authorityCount >= 3);
        }
    }

    // Each kind of query, answered as RFC 6762 says, by route.
    void answersQueries_data()
    {
        QTest::addColumn<MdnsResponderRoute>("route");
        QTest::addColumn<bool>("from5353");
        QTest::addColumn<bool>("unicastBit");
        QTest::addColumn<bool>("multicastAnswer");
        const auto both = MdnsResponderRoute::MulticastAndUnicast;
        const auto unicastOnly = MdnsResponderRoute::UnicastOnly;
        QTest::newRow("QM, multicast route") << both << true << false << true;
        QTest::newRow("QU, multicast route") << both << true << true << false;
        QTest::newRow("legacy, multicast route") << both << false << false << false;
        QTest::newRow("QM, unicast-only route") << unicastOnly << true << false << false;
        QTest::newRow("QU, unicast-only route") << unicastOnly << true << true << false;
        QTest::newRow("legacy, unicast-only route") << unicastOnly << false << false << false;
    }
    void answersQueries()
    {
        QFETCH(MdnsResponderRoute, route);
        QFETCH(bool, from5353);
        QFETCH(bool, unicastBit);
        QFETCH(bool, multicastAnswer);
        startResponder(route);
        std::unique_ptr<QUdpSocket> own = from5353 ? nullptr : lanSocket(false);
        QUdpSocket &asker = from5353 ? *m_lan5353 : *own;
        const quint16 id = 0x4d2;
        const QByteArray packet =
            query(id, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR,
                                   quint16(unicastBit ? 0x8001 : 1)}});
        QCOMPARE(asker.writeDatagram(packet, mdnsGroup, 5353), qint64(packet.size()));
        const QList<Heard> answers = fromPc(listen(asker, 600), instanceName(ourInstance));
        QCOMPARE(answers.size(), 1);
        const Heard &answer = answers.first();
        QCOMPARE(answer.destination.isEqual(mdnsGroup), multicastAnswer);
        QCOMPARE(answer.message.answerCount, quint16(1));
        QCOMPARE(answer.message.records.first().type, DnsType::PTR);
        const QList<DnsRecord> srv = recordsOf(answer, DnsType::SRV);
        const QList<DnsRecord> a = recordsOf(answer, DnsType::A);
        QCOMPARE(srv.size(), 1);
        QCOMPARE(a.size(), 1);
        QCOMPARE(recordsOf(answer, DnsType::TXT).size(), 1);
        QVERIFY(sameDnsName(a.first().name, srv.first().target));
        QCOMPARE(srv.first().port, listenerPort);
        QCOMPARE(answer.message.id, multicastAnswer ? quint16(0) : id);
        if (!from5353) {
            // Legacy: the question back, short TTLs, no cache-flush bit.
            QCOMPARE(answer.message.questions.size(), 1);
            for (const DnsRecord &record : answer.message.records) {
                QVERIFY(record.ttl <= 10);
                QVERIFY(!record.cacheFlush);
            }
        } else {
            QVERIFY(srv.first().cacheFlush && a.first().cacheFlush);
            QVERIFY(!answer.message.records.first().cacheFlush);
            const quint32 ttl = route == MdnsResponderRoute::UnicastOnly ? 15 : 120;
            QCOMPARE(srv.first().ttl, ttl);
        }
    }

    // Nothing answers a query from this computer; the same query from the
    // LAN is answered (the control).
    void noAnswerToThisComputer_data()
    {
        QTest::addColumn<MdnsResponderRoute>("route");
        QTest::newRow("multicast route") << MdnsResponderRoute::MulticastAndUnicast;
        QTest::newRow("unicast-only route") << MdnsResponderRoute::UnicastOnly;
    }
    void noAnswerToThisComputer()
    {
        QFETCH(MdnsResponderRoute, route);
        startResponder(route);
        const QByteArray packet =
            query(7, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR}});
        auto lan = lanSocket(false);
        QVERIFY(lan);
        lan->writeDatagram(packet, mdnsGroup, 5353);
        QCOMPARE(fromPc(listen(*lan, 500), instanceName(ourInstance)).size(), 1);
        auto local = socketIn(m_network->namespaceName(), m_network->interfaceName(), false, true);
        QVERIFY(local);
        local->writeDatagram(packet, mdnsGroup, 5353);
        QVERIFY(listen(*local, 800).isEmpty());
    }

    // A listener on the PC with loopback on hears another PC socket's
    // multicast (the control), and nothing of ours: not the announcements,
    // not an answer to a LAN query, not the goodbye.
    void nothingHeardOnThisComputer_data() { noAnswerToThisComputer_data(); }
    void nothingHeardOnThisComputer()
    {
        QFETCH(MdnsResponderRoute, route);
        auto pc = socketIn(m_network->namespaceName(), m_network->interfaceName(), true, true);
        QVERIFY(pc);
        auto other = socketIn(m_network->namespaceName(), m_network->interfaceName(), false, true);
        QVERIFY(other);
        const QByteArray control =
            query(9, {DnsQuestion{dnsName("control._oscjson._tcp.local"), DnsType::SRV}});
        other->writeDatagram(control, mdnsGroup, 5353);
        QVERIFY(!listen(*pc, 300).isEmpty());

        MdnsServiceResponder::Options options;
        options.route = route;
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [](Console::Stream, const QString &) {});
        m_responder->announce(announcement());
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 3000);
        listen(*m_lan5353, 2200); // the announcements, and a second past them
        const QByteArray packet =
            query(8, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR}});
        m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
        QCOMPARE(fromPc(listen(*m_lan5353, 600), m_responder->instanceName()).size(), 1);
        m_responder->withdraw();
        QVERIFY(!fromPc(listen(*m_lan5353, 300), m_responder->instanceName()).isEmpty() ||
                route == MdnsResponderRoute::UnicastOnly);
        const DnsName name = instanceName(ourInstance);
        const QList<Heard> heard = listen(*pc, 200);
        QVERIFY(std::none_of(heard.begin(), heard.end(), [&](const Heard &h) {
            return h.message.isResponse() && mentions(h, name);
        }));
    }
};

QTEST_GUILESS_MAIN(LanResponderTest)
#include "LanResponderTest.moc"
