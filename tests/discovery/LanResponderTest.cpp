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

    // Probes from the PC that speak of name.
    QList<Heard> probesFromPc(const QList<Heard> &heard, const DnsName &name) const
    {
        QList<Heard> probes;
        for (const Heard &h : heard) {
            if (!h.message.isResponse() && h.message.authorityCount > 0 &&
                h.sender.isEqual(QHostAddress(m_network->address())) && mentions(h, name))
                probes.append(h);
        }
        return probes;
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

    // A LAN host's multicast response that claims our instance (an SRV at
    // another port) or our host name (an A of its own address).
    void sendClaim(bool instance)
    {
        DnsOutgoing claim;
        claim.flags = dnsResponseFlags;
        DnsRecord record;
        record.cacheFlush = true;
        record.ttl = 120;
        if (instance) {
            record.name = m_responder->instanceName();
            record.type = DnsType::SRV;
            record.port = 4444;
            record.target = dnsName("other-host.local");
        } else {
            record.name = m_responder->hostName();
            record.type = DnsType::A;
            record.address = QByteArray::fromHex("0a0a0a0a");
        }
        claim.answers = {record};
        const QByteArray packet = writeDnsMessage(claim);
        QCOMPARE(m_lan5353->writeDatagram(packet, mdnsGroup, 5353), qint64(packet.size()));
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
        for (qsizetype i = 0; i < probes.size(); ++i) {
            const DnsMessage &probe = probes.at(i).message;
            QCOMPARE(probe.questions.size(), 2);
            QCOMPARE(probe.questions.first().name, instanceName(ourInstance));
            // Only the first asks for a unicast answer (RFC 6762, 8.1).
            for (const DnsQuestion &question : probe.questions)
                QCOMPARE(question.wantsUnicast(), i == 0);
            QVERIFY(probe.authorityCount >= 3);
        }
    }

    // A LAN host that already holds our instance name defends it against
    // each probe as avahi does: by unicast to the prober's 5353 where the
    // probe asks for it, by multicast otherwise. On Linux a unicast datagram
    // to a shared port reaches only the socket bound last, which may be the
    // querier's or the game's; the later probes ask for multicast, so the
    // defence is heard all the same.
    void probeDefendedRenames_data()
    {
        QTest::addColumn<bool>("unicastWhenAsked");
        QTest::addColumn<bool>("laterSocket");
        QTest::newRow("unicast defence, ours alone on 5353") << true << false;
        QTest::newRow("unicast defence, another socket bound to 5353 after ours") << true << true;
        QTest::newRow("multicast defence, no other socket joined") << false << false;
    }
    void probeDefendedRenames()
    {
        QFETCH(bool, unicastWhenAsked);
        QFETCH(bool, laterSocket);
        MdnsServiceResponder::Options options;
        options.route = MdnsResponderRoute::MulticastAndUnicast;
        options.hostLabel = "portlantern-test-pc";
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [this](Console::Stream, const QString &line) { m_log << line; });
        const DnsName held = instanceName(ourInstance);
        m_responder->announce(announcement());
        // Bound after the responder's, as the querier's or the game's is.
        std::unique_ptr<QUdpSocket> later =
            laterSocket
                ? socketIn(m_network->namespaceName(), m_network->interfaceName(), true, true)
                : nullptr;
        QVERIFY(!laterSocket || later);

        DnsOutgoing defence;
        defence.flags = dnsResponseFlags;
        DnsRecord srv;
        srv.name = held;
        srv.type = DnsType::SRV;
        srv.cacheFlush = true;
        srv.ttl = 120;
        srv.port = 4444;
        srv.target = dnsName("other-host.local");
        defence.answers = {srv};
        const QByteArray packet = writeDnsMessage(defence);
        int unicastDefences = 0, multicastDefences = 0;
        QElapsedTimer clock;
        clock.start();
        while (!m_responder->isAnswering() && clock.elapsed() < 4000) {
            QTest::qWait(10);
            while (m_lan5353->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_lan5353->receiveDatagram();
                const std::optional<DnsMessage> probe = parseDnsMessage(datagram.data());
                if (!probe || probe->isResponse() || probe->authorityCount == 0 ||
                    !std::any_of(probe->questions.begin(), probe->questions.end(),
                                 [&](const DnsQuestion &q) { return sameDnsName(q.name, held); }))
                    continue;
                const bool unicast =
                    unicastWhenAsked &&
                    std::any_of(probe->questions.begin(), probe->questions.end(),
                                [](const DnsQuestion &q) { return q.wantsUnicast(); });
                if (unicast)
                    m_lan5353->writeDatagram(packet, datagram.senderAddress(),
                                             quint16(datagram.senderPort()));
                else
                    m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
                ++(unicast ? unicastDefences : multicastDefences);
            }
        }
        const QString counts = QStringLiteral("defended %1 times by unicast, %2 by multicast")
                                   .arg(unicastDefences)
                                   .arg(multicastDefences);
        QVERIFY2(m_responder->isAnswering(), qPrintable(counts));
        QVERIFY2(unicastDefences + multicastDefences > 0, qPrintable(counts));
        QVERIFY2(m_responder->instanceName() == instanceName(ourInstance + " (2)"),
                 qPrintable(counts));
        QCOMPARE(m_log.filter(QStringLiteral("\" is taken on the LAN; renamed \"")).size(), 1);
        if (later) {
            // Where the unicast defence went: to the socket bound last.
            const QList<Heard> heard = listen(*later, 50);
            QVERIFY2(std::any_of(heard.begin(), heard.end(),
                                 [&](const Heard &h) {
                                     return h.message.isResponse() && mentions(h, held) &&
                                            !h.destination.isEqual(mdnsGroup);
                                 }),
                     qPrintable(counts));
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

    // A known answer the asker holds for at least half its TTL is left out;
    // one that is older is answered again (RFC 6762, 7.1).
    void knownAnswersAreLeftOut_data()
    {
        QTest::addColumn<quint32>("knownTtl");
        QTest::addColumn<bool>("answered");
        QTest::newRow("no known answer") << quint32(0) << true;
        QTest::newRow("known, full TTL") << quint32(4500) << false;
        QTest::newRow("known, just half its TTL") << quint32(2250) << false;
        QTest::newRow("known, under half its TTL") << quint32(2249) << true;
    }
    void knownAnswersAreLeftOut()
    {
        QFETCH(quint32, knownTtl);
        QFETCH(bool, answered);
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        QList<DnsRecord> known;
        if (knownTtl > 0) {
            DnsRecord ptr;
            ptr.name = dnsName("_oscjson._tcp.local");
            ptr.type = DnsType::PTR;
            ptr.ttl = knownTtl;
            ptr.target = instanceName(ourInstance);
            known.append(ptr);
        }
        const QByteArray packet =
            query(3, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR}}, known);
        m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
        const QList<Heard> heard = fromPc(listen(*m_lan5353, 600), instanceName(ourInstance));
        QCOMPARE(heard.size(), answered ? 1 : 0);
        // The control: a question the known answer does not answer is still
        // answered, in the same kind of packet.
        if (!answered) {
            const QByteArray srvQuery =
                query(4, {DnsQuestion{instanceName(ourInstance), DnsType::SRV}}, known);
            m_lan5353->writeDatagram(srvQuery, mdnsGroup, 5353);
            QCOMPARE(fromPc(listen(*m_lan5353, 600), instanceName(ourInstance)).size(), 1);
        }
    }

    // No record is multicast on an interface twice within a second (RFC
    // 6762, 6): of two queries 200 ms apart, one is answered; one a second
    // later is answered again.
    void onceASecond()
    {
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        const QByteArray packet =
            query(0, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR}});
        m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
        QList<Heard> heard = listen(*m_lan5353, 200);
        m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
        heard += listen(*m_lan5353, 400);
        QCOMPARE(fromPc(heard, instanceName(ourInstance)).size(), 1);
        listen(*m_lan5353, 500);
        m_lan5353->writeDatagram(packet, mdnsGroup, 5353);
        QCOMPARE(fromPc(listen(*m_lan5353, 500), instanceName(ourInstance)).size(), 1);
    }

    // _services._dns-sd._udp.local lists our service type (RFC 6763, 9).
    void enumeration()
    {
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        auto asker = lanSocket(false);
        QVERIFY(asker);
        asker->writeDatagram(
            query(5, {DnsQuestion{dnsName("_services._dns-sd._udp.local"), DnsType::PTR}}),
            mdnsGroup, 5353);
        const QList<Heard> heard = fromPc(listen(*asker, 600), dnsName("_oscjson._tcp.local"));
        QCOMPARE(heard.size(), 1);
        QCOMPARE(heard.first().message.records.size(), 1);
        QCOMPARE(heard.first().message.records.first().name,
                 dnsName("_services._dns-sd._udp.local"));
        QCOMPARE(heard.first().message.records.first().target, dnsName("_oscjson._tcp.local"));
    }

    // A LAN host that answers for one of our names with other data makes us
    // take another one; the new one is probed and announced.
    void claimRenames_data()
    {
        QTest::addColumn<bool>("instance");
        QTest::newRow("the instance name (SRV)") << true;
        QTest::newRow("the host name (A)") << false;
    }
    void claimRenames()
    {
        QFETCH(bool, instance);
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        const DnsName before = instance ? m_responder->instanceName() : m_responder->hostName();
        sendClaim(instance);
        QTRY_VERIFY_WITH_TIMEOUT(
            before != (instance ? m_responder->instanceName() : m_responder->hostName()), 2000);
        const DnsName after = instance ? m_responder->instanceName() : m_responder->hostName();
        if (instance)
            QCOMPARE(after.first(), ourInstance + " (2)");
        QCOMPARE(m_log.filter(QStringLiteral("\" is taken on the LAN; renamed \"")).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 3000);
        QVERIFY(!fromPc(listen(*m_lan5353, 1500), after).isEmpty());
    }

    // Claims as fast as we rename: after 15 in 10 s the responder waits
    // 5 s, then announces; it is never kept from answering for longer.
    void claimsAreRateLimited()
    {
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        QElapsedTimer clock;
        clock.start();
        int claims = 0;
        while (claims < 15 && clock.elapsed() < 20000) {
            const DnsName before = m_responder->instanceName();
            sendClaim(true);
            ++claims;
            QTRY_VERIFY_WITH_TIMEOUT(before != m_responder->instanceName(), 2000);
            QTest::qWait(20);
        }
        QCOMPARE(claims, 15);
        // All 15 within 10 s: a pause, and nothing sent meanwhile.
        QVERIFY(clock.elapsed() < 10000);
        const qint64 fifteenth = clock.elapsed();
        auto lan = lanSocket(true);
        QVERIFY(lan);
        const QList<Heard> quiet = listen(*lan, 4000);
        QVERIFY(!m_responder->isAnswering());
        QVERIFY(std::none_of(quiet.begin(), quiet.end(), [&](const Heard &h) {
            return h.sender.isEqual(QHostAddress(m_network->address()));
        }));
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 3000);
        QVERIFY(clock.elapsed() - fifteenth >= 5000);
        QVERIFY(clock.elapsed() - fifteenth < 7000);
    }

    // Following the listener: a new port gets a goodbye for the old SRV and
    // an announcement of the new one, unprobed; a new served name a goodbye
    // for the old instance and probes for the new; the end a goodbye for
    // everything, and a restart under the same name soon after no probe.
    void goodbyes()
    {
        startResponder(MdnsResponderRoute::MulticastAndUnicast);
        m_responder->announce(announcement(listenerPort + 1));
        QVERIFY(m_responder->isAnswering());
        QList<Heard> all = listen(*m_lan5353, 400);
        QVERIFY(probesFromPc(all, instanceName(ourInstance)).isEmpty());
        QList<Heard> heard = fromPc(all, instanceName(ourInstance));
        QVERIFY(heard.size() >= 2);
        const QList<DnsRecord> gone = recordsOf(heard.first(), DnsType::SRV);
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone.first().ttl, quint32(0));
        QCOMPARE(gone.first().port, listenerPort);
        QCOMPARE(heard.first().message.records.size(), 1);
        QCOMPARE(recordsOf(heard.at(1), DnsType::SRV).first().port, quint16(listenerPort + 1));
        QVERIFY(recordsOf(heard.at(1), DnsType::SRV).first().ttl > 0);

        listen(*m_lan5353, 1200);
        m_responder->announce(announcement(listenerPort + 1, u"VRChat-Client-D4E5F6"_qs));
        QVERIFY(!m_responder->isAnswering());
        all = listen(*m_lan5353, 1500);
        heard = fromPc(all, instanceName(ourInstance));
        QCOMPARE(heard.size(), 1);
        for (const DnsRecord &record : heard.first().message.records)
            QCOMPARE(record.ttl, quint32(0));
        const DnsName renamed = instanceName("VRChat-Client-D4E5F6 (Portlantern)");
        QCOMPARE(probesFromPc(all, renamed).size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 3000);
        QCOMPARE(m_responder->instanceName(), renamed);
        listen(*m_lan5353, 1200);

        m_responder->withdraw();
        heard = fromPc(listen(*m_lan5353, 300), renamed);
        QCOMPARE(heard.size(), 1);
        QVERIFY(recordsOf(heard.first(), DnsType::PTR).size() >= 1);
        QCOMPARE(recordsOf(heard.first(), DnsType::SRV).size(), 1);
        QCOMPARE(recordsOf(heard.first(), DnsType::A).size(), 1);
        for (const DnsRecord &record : heard.first().message.records)
            QCOMPARE(record.ttl, quint32(0));
        QCOMPARE(m_log.filter(QStringLiteral("mDNS: stopped announcing \"")).size(), 2);

        m_responder->announce(announcement(listenerPort + 2, u"VRChat-Client-D4E5F6"_qs));
        QVERIFY(m_responder->isAnswering());
        all = listen(*m_lan5353, 300);
        QVERIFY(probesFromPc(all, renamed).isEmpty());
        heard = fromPc(all, renamed);
        QCOMPARE(heard.size(), 1);
        QCOMPARE(recordsOf(heard.first(), DnsType::SRV).first().port, quint16(listenerPort + 2));
        QVERIFY(recordsOf(heard.first(), DnsType::SRV).first().cacheFlush);
    }

    // Where nothing is multicast, the goodbye goes by unicast to the hosts
    // answered before, and to no other.
    void unicastGoodbyeToAskers()
    {
        startResponder(MdnsResponderRoute::UnicastOnly);
        auto asked = lanSocket(false);
        auto silent = lanSocket(false);
        QVERIFY(asked && silent);
        asked->writeDatagram(query(6, {DnsQuestion{dnsName("_oscjson._tcp.local"), DnsType::PTR}}),
                             mdnsGroup, 5353);
        QCOMPARE(fromPc(listen(*asked, 500), instanceName(ourInstance)).size(), 1);
        m_responder->withdraw();
        const QList<Heard> goodbye = fromPc(listen(*asked, 400), instanceName(ourInstance));
        QCOMPARE(goodbye.size(), 1);
        QVERIFY(!goodbye.first().destination.isEqual(mdnsGroup));
        for (const DnsRecord &record : goodbye.first().message.records)
            QCOMPARE(record.ttl, quint32(0));
        QVERIFY(listen(*silent, 100).isEmpty());
        QVERIFY(fromPc(listen(*m_lan5353, 100), instanceName(ourInstance)).isEmpty());
    }

    // Another host probing for our instance name at the same time: the
    // greater record set wins (RFC 6762, 8.2); the loser probes again a
    // second later, the winner goes on.
    void simultaneousProbe_data()
    {
        QTest::addColumn<quint16>("theirPort");
        QTest::addColumn<bool>("weLose");
        QTest::newRow("theirs greater: we wait") << quint16(65535) << true;
        QTest::newRow("theirs lesser: we go on") << quint16(1) << false;
    }
    void simultaneousProbe()
    {
        QFETCH(quint16, theirPort);
        QFETCH(bool, weLose);
        MdnsServiceResponder::Options options;
        options.route = MdnsResponderRoute::MulticastAndUnicast;
        options.hostLabel = "portlantern-test-pc";
        m_responder = std::make_unique<MdnsServiceResponder>(
            options, [this](Console::Stream, const QString &line) { m_log << line; });
        QElapsedTimer clock;
        clock.start();
        m_responder->announce(announcement());
        DnsOutgoing probe;
        probe.questions = {
            DnsQuestion{m_responder->instanceName(), DnsType::ANY, quint16(dnsClassIn | 0x8000)}};
        DnsRecord srv;
        srv.name = m_responder->instanceName();
        srv.type = DnsType::SRV;
        srv.ttl = 120;
        srv.port = theirPort;
        srv.target = dnsName("other-host.local");
        DnsRecord txt;
        txt.name = srv.name;
        txt.type = DnsType::TXT;
        txt.ttl = 4500;
        txt.strings = {"txtvers=1"};
        probe.authority = {srv, txt};
        const QByteArray packet = writeDnsMessage(probe);
        QCOMPARE(m_lan5353->writeDatagram(packet, mdnsGroup, 5353), qint64(packet.size()));
        QTRY_VERIFY_WITH_TIMEOUT(m_responder->isAnswering(), 4000);
        if (weLose)
            QVERIFY(clock.elapsed() >= 1700);
        else
            QVERIFY(clock.elapsed() < 1500);
        // The same name either way: a lost tie is no conflict.
        QCOMPARE(m_responder->instanceName().first(), ourInstance);
    }
};

QTEST_GUILESS_MAIN(LanResponderTest)
#include "LanResponderTest.moc"
