// SPDX-License-Identifier: MIT

#include "MdnsServiceResponder.h"

#include "MdnsResponderNames.h"

#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>

namespace {

constexpr quint16 mdnsPort = 5353;
constexpr int probes = 3;
constexpr int probeInterval = 250;
constexpr int announceInterval = 1000;
// RFC 6762, 8.1: after 15 conflicts within 10 s, wait 5 s before probing.
constexpr qsizetype conflictBurst = 15;
constexpr qint64 conflictWindow = 10000;
constexpr int conflictPause = 5000;
// A probe that loses a tie is tried again this much later (RFC 6762, 8.2).
constexpr int tieBreakPause = 1000;
// Names we withdrew stay ours this long: a game restarting under the same
// name is announced at once. Claims go unheard meanwhile, so not for long.
constexpr qint64 withdrawnNamesKept = 10000;
constexpr quint16 opcodeMask = 0x7800;
// A legacy answer repeats the questions it answers, each once, so many.
constexpr qsizetype maxEchoedQuestions = 8;

bool holdsName(const QList<DnsRecord> &records, const DnsRecord &record)
{
    return std::any_of(records.begin(), records.end(),
                       [&](const DnsRecord &r) { return r.sameRecord(record); });
}

void addOnce(QList<DnsRecord> &records, const DnsRecord &record)
{
    if (!holdsName(records, record))
        records.append(record);
}

QString text(const DnsName &name)
{
    QStringList labels;
    for (const QByteArray &label : name)
        labels << QString::fromUtf8(label);
    return labels.join(QLatin1Char('.'));
}

QList<QNetworkInterface> systemInterfaces()
{
    return QNetworkInterface::allInterfaces();
}

// A sender on the link of interface: in the subnet of one of its addresses,
// or link-local (RFC 6762, 11).
bool onLink(const QHostAddress &sender, const QNetworkInterface &interface)
{
    if (sender.isLinkLocal())
        return true;
    const QList<QNetworkAddressEntry> entries = interface.addressEntries();
    return std::any_of(entries.begin(), entries.end(), [&](const QNetworkAddressEntry &entry) {
        return entry.prefixLength() >= 0 && sender.isInSubnet(entry.ip(), entry.prefixLength());
    });
}

// Records compared as RFC 6762, 8.2 asks: class, then type, then data; the
// bytes of the data stand in by their decoded fields.
QByteArray tieBreakKey(const DnsRecord &record)
{
    QByteArray key;
    key.append(char(record.recordClass >> 8)).append(char(record.recordClass & 0xff));
    key.append(char(record.type >> 8)).append(char(record.type & 0xff));
    key.append(char(record.port >> 8)).append(char(record.port & 0xff));
    key.append(record.address);
    for (const QByteArray &label : record.target)
        key.append(char(label.size())).append(label.toLower());
    for (const QByteArray &string : record.strings)
        key.append(char(string.size())).append(string);
    return key;
}

QByteArray multicastPlace(int interfaceIndex)
{
    return "m" + QByteArray::number(interfaceIndex);
}

QByteArray unicastPlace(const QHostAddress &address, quint16 port)
{
    return "u" + address.toString().toLatin1() + ':' + QByteArray::number(port);
}

} // namespace

QList<QByteArray> txtStrings(const std::optional<TxtRecord> &txt)
{
    QList<QByteArray> strings;
    if (!txt)
        return strings;
    for (auto it = txt->cbegin(); it != txt->cend(); ++it)
        strings.append(it.value() ? it.key().toUtf8() + '=' + *it.value() : it.key().toUtf8());
    return strings;
}

MdnsServiceResponder::MdnsServiceResponder(Log log, QObject *parent)
    : MdnsServiceResponder(Options(), std::move(log), parent)
{
}

MdnsServiceResponder::MdnsServiceResponder(Options options, Log log, QObject *parent)
    : QObject(parent)
    , m_log(std::move(log))
    , m_route(options.route.value_or(systemMdnsResponderRoute()))
    , m_options(std::move(options))
    , m_thisComputer(m_options.thisComputer
                         ? m_options.thisComputer
                         : ThisComputerAddresses::Source(&QNetworkInterface::allAddresses))
{
    if (!m_options.interfaces)
        m_options.interfaces = &systemInterfaces;
    m_hostLabel = m_options.hostLabel.isEmpty()
                      ? MdnsResponderNames::hostLabel(QSysInfo::machineHostName())
                      : m_options.hostLabel;
    m_clock.start();
    for (QTimer *timer : {&m_probeTimer, &m_announceTimer, &m_waitTimer}) {
        timer->setSingleShot(true);
        // The probes' and announcements' spacing is a floor.
        timer->setTimerType(Qt::PreciseTimer);
    }
    connect(&m_probeTimer, &QTimer::timeout, this, &MdnsServiceResponder::probeStep);
    connect(&m_announceTimer, &QTimer::timeout, this, &MdnsServiceResponder::announceRound);
    connect(&m_waitTimer, &QTimer::timeout, this, &MdnsServiceResponder::startProbing);
    m_socket.setReceiver(
        [this](QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
               int interfaceIndex) { receive(packet, sender, senderPort, interfaceIndex); });
}

MdnsServiceResponder::~MdnsServiceResponder()
{
    withdraw();
}

DnsName MdnsServiceResponder::instanceName() const
{
    DnsName name{MdnsResponderNames::instanceLabel(m_served, m_instanceNumber)};
    return name + MdnsServedRecords::serviceType();
}

DnsName MdnsServiceResponder::hostName() const
{
    return DnsName{m_hostLabel, QByteArrayLiteral("local")};
}

QList<MdnsServiceResponder::Published>
MdnsServiceResponder::build(const MdnsAnnouncement &announcement) const
{
    QList<Published> sets;
    const QList<QNetworkInterface> interfaces = m_options.interfaces();
    for (const QHostAddress &address : announcement.addresses) {
        if (address.isNull() || address.isLoopback())
            continue;
        for (const QNetworkInterface &interface : interfaces) {
            const auto flags = interface.flags();
            if (flags.testFlag(QNetworkInterface::IsLoopBack) ||
                !flags.testFlag(QNetworkInterface::IsUp) ||
                !flags.testFlag(QNetworkInterface::CanMulticast))
                continue;
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            if (std::none_of(entries.begin(), entries.end(), [&](const QNetworkAddressEntry &e) {
                    return e.ip().isEqual(address);
                }))
                continue;
            auto set = std::find_if(sets.begin(), sets.end(), [&](const Published &p) {
                return p.interface.index() == interface.index();
            });
            if (set == sets.end()) {
                Published published{interface, {}};
                published.records.instance = instanceName();
                published.records.host = hostName();
                published.records.port = announcement.port;
                published.records.txt = announcement.txt;
                const bool unicastOnly = m_route == MdnsResponderRoute::UnicastOnly;
                published.records.hostTtl = unicastOnly ? unicastOnlyTtl : hostTtl;
                published.records.otherTtl = unicastOnly ? unicastOnlyTtl : otherTtl;
                sets.append(published);
                set = sets.end() - 1;
            }
            if (!std::any_of(set->records.addresses.begin(), set->records.addresses.end(),
                             [&](const QHostAddress &a) { return a.isEqual(address); }))
                set->records.addresses.append(address);
            break;
        }
    }
    return sets;
}

bool MdnsServiceResponder::sameSets(const QList<Published> &a, const QList<Published> &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Published &x, const Published &y) {
               return x.interface.index() == y.interface.index() && x.records == y.records;
           });
}

void MdnsServiceResponder::announce(const MdnsAnnouncement &announcement)
{
    if (!m_opened) {
        m_opened = true;
        // Read in the network namespace the socket is made in.
        m_thisComputer.start();
        if (const std::optional<QString> error = m_socket.open())
            m_log(Console::Stream::Failure, QStringLiteral("mDNS: not announcing: ") + *error);
    }
    if (!m_socket.isOpen())
        return;
    m_wanted = announcement;
    const bool keptNames =
        m_state != State::Off || (m_namesOurs && now() - m_withdrawnAt < withdrawnNamesKept);
    const bool newName = !keptNames || announcement.served != m_served;
    const QString servedBefore = m_served;
    if (newName) {
        m_served = announcement.served;
        m_instanceNumber = 1;
    }
    const QList<Published> next = build(announcement);
    if (next.isEmpty()) {
        m_served = servedBefore;
        withdraw();
        return;
    }
    if (!newName) {
        if (sameSets(next, m_published))
            return;
        const QList<Published> before = std::exchange(m_published, next);
        if (m_state == State::Off) {
            // Their goodbye went with the withdrawal; the cache-flush bit
            // replaces whatever a cache still holds.
            startAnswering();
            return;
        }
        if (m_state == State::Answering) {
            // The same names: what went gets its goodbye, the rest is told again.
            sayGoodbye(before, next);
            m_limit.clear();
            logAnnounced();
            if (m_route == MdnsResponderRoute::MulticastAndUnicast) {
                m_announcementsLeft = 2;
                announceRound();
            }
        }
        return;
    }
    if (m_state == State::Answering) {
        sayGoodbye(m_published, {});
        m_log(Console::Stream::Debug,
              QStringLiteral("mDNS: stopped announcing \"%1\"")
                  .arg(QString::fromUtf8(m_published.first().records.instance.first())));
    }
    m_published = next;
    startProbing();
}

void MdnsServiceResponder::withdraw()
{
    m_probeTimer.stop();
    m_announceTimer.stop();
    m_waitTimer.stop();
    if (m_state == State::Answering)
        m_withdrawnAt = now();
    if (m_state == State::Answering && !m_published.isEmpty()) {
        sayGoodbye(m_published, {});
        m_log(Console::Stream::Debug,
              QStringLiteral("mDNS: stopped announcing \"%1\"")
                  .arg(QString::fromUtf8(m_published.first().records.instance.first())));
    }
    m_state = State::Off;
    m_published.clear();
    m_wanted.reset();
    m_askers.clear();
    m_limit.clear();
}

void MdnsServiceResponder::startProbing()
{
    m_probeTimer.stop();
    m_announceTimer.stop();
    m_waitTimer.stop();
    m_namesOurs = false;
    for (const Published &published : std::as_const(m_published))
        m_socket.join(published.interface);
    const qint64 at = now();
    m_conflicts.removeIf([at](qint64 when) { return at - when >= conflictWindow; });
    if (m_conflicts.size() >= conflictBurst && m_state != State::Waiting) {
        m_state = State::Waiting;
        m_waitTimer.start(conflictPause);
        return;
    }
    if (m_route == MdnsResponderRoute::UnicastOnly) {
        // No probe where nothing is multicast: the names are unlikely to
        // be taken, and a claim heard on 5353 renames them as a lost probe
        // would.
        startAnswering();
        return;
    }
    m_state = State::Probing;
    m_probesSent = 0;
    // The first probe after a random 0-250 ms (RFC 6762, 8.1).
    m_probeTimer.start(int(QRandomGenerator::global()->bounded(probeInterval + 1)));
}

void MdnsServiceResponder::probeStep()
{
    if (m_state != State::Probing)
        return;
    if (m_probesSent == probes) {
        startAnswering();
        return;
    }
    // Only the first probe asks for a unicast answer (RFC 6762, 8.1): a
    // unicast datagram to a shared 5353 reaches one socket alone, on Linux
    // the one bound last, which may be the querier's or the game's; the
    // defence of a later probe is multicast, and heard by ours too.
    const quint16 probeClass = m_probesSent == 0 ? quint16(dnsClassIn | 0x8000) : dnsClassIn;
    for (const Published &published : std::as_const(m_published)) {
        DnsOutgoing probe;
        probe.questions = {DnsQuestion{published.records.instance, DnsType::ANY, probeClass},
                           DnsQuestion{published.records.host, DnsType::ANY, probeClass}};
        probe.authority = QList<DnsRecord>{published.records.service(), published.records.text()} +
                          published.records.addressRecords();
        for (DnsRecord &record : probe.authority)
            record.cacheFlush = false;
        send(probe, published);
    }
    ++m_probesSent;
    m_probeTimer.start(probeInterval);
}

void MdnsServiceResponder::startAnswering()
{
    m_state = State::Answering;
    m_namesOurs = true;
    m_limit.clear();
    for (const Published &published : std::as_const(m_published))
        m_socket.join(published.interface);
    logAnnounced();
    if (m_route == MdnsResponderRoute::MulticastAndUnicast) {
        m_announcementsLeft = 2;
        announceRound();
    }
}

void MdnsServiceResponder::announceRound()
{
    if (m_state != State::Answering || m_announcementsLeft <= 0 ||
        m_route != MdnsResponderRoute::MulticastAndUnicast)
        return;
    for (const Published &published : std::as_const(m_published)) {
        DnsOutgoing announcement;
        announcement.flags = dnsResponseFlags;
        announcement.answers = {published.records.pointer(), published.records.enumeration()};
        announcement.additional =
            QList<DnsRecord>{published.records.service(), published.records.text()} +
            published.records.addressRecords();
        for (const QList<DnsRecord> *section : {&announcement.answers, &announcement.additional})
            for (const DnsRecord &record : *section)
                m_limit.sent(multicastPlace(published.interface.index()), record, now());
        send(announcement, published);
    }
    if (--m_announcementsLeft > 0)
        m_announceTimer.start(announceInterval);
}

void MdnsServiceResponder::sayGoodbye(const QList<Published> &before, const QList<Published> &after)
{
    for (const Published &old : before) {
        const auto still = std::find_if(after.begin(), after.end(), [&](const Published &p) {
            return p.interface.index() == old.interface.index();
        });
        DnsOutgoing goodbye;
        goodbye.flags = dnsResponseFlags;
        for (DnsRecord record : old.records.all()) {
            if (still != after.end() && still->records.holds(record))
                continue;
            record.ttl = 0;
            goodbye.answers.append(record);
        }
        if (goodbye.answers.isEmpty())
            continue;
        if (m_route == MdnsResponderRoute::MulticastAndUnicast) {
            send(goodbye, old);
            continue;
        }
        // Where nothing is multicast, the hosts that were answered hear it.
        const QByteArray packet = writeDnsMessage(goodbye);
        for (const MdnsRecentAskers::Asker &asker : m_askers.current(now())) {
            if (asker.interfaceIndex == old.interface.index())
                m_socket.sendUnicast(packet, asker.address, asker.port);
        }
    }
}

void MdnsServiceResponder::send(const DnsOutgoing &message, const Published &on)
{
    // The only multicast the responder sends; never where the route forbids it.
    if (m_route != MdnsResponderRoute::MulticastAndUnicast)
        return;
    m_socket.sendMulticast(writeDnsMessage(message), on.interface);
}

const MdnsServiceResponder::Published *
MdnsServiceResponder::publishedFor(const QHostAddress &sender, int interfaceIndex) const
{
    for (const Published &published : m_published) {
        if (interfaceIndex != 0 && published.interface.index() != interfaceIndex)
            continue;
        if (onLink(sender, published.interface))
            return &published;
    }
    return nullptr;
}

void MdnsServiceResponder::receive(QByteArrayView packet, const QHostAddress &sender,
                                   quint16 senderPort, int interfaceIndex)
{
    // Judged by its source before a byte is read: a LAN host on the link of
    // an interface we serve, never this computer.
    if (m_state == State::Off || senderPort == 0 || sender.isNull() ||
        m_thisComputer.contains(sender))
        return;
    const Published *on = publishedFor(sender, interfaceIndex);
    if (!on)
        return;
    const std::optional<DnsMessage> message = parseDnsMessage(packet);
    if (!message || (message->flags & opcodeMask) != 0)
        return;
    if (message->isResponse()) {
        // Responders send from 5353 (RFC 6762, 6); anything else is no claim.
        if (senderPort == mdnsPort)
            takeResponse(*message);
        return;
    }
    if (message->authorityCount > 0)
        takeProbe(*message);
    if (m_state == State::Answering)
        answer(*message, sender, senderPort, *on);
}

void MdnsServiceResponder::takeResponse(const DnsMessage &message)
{
    if (m_state != State::Probing && m_state != State::Answering)
        return;
    const DnsName instance = instanceName();
    const DnsName host = hostName();
    for (const DnsRecord &record : message.records) {
        if (record.recordClass != dnsClassIn || record.ttl == 0)
            continue;
        const bool instanceClaim = sameDnsName(record.name, instance) &&
                                   (record.type == DnsType::SRV || record.type == DnsType::TXT);
        const bool hostClaim = sameDnsName(record.name, host) &&
                               (record.type == DnsType::A || record.type == DnsType::AAAA);
        if (!instanceClaim && !hostClaim)
            continue;
        const bool ours = std::any_of(m_published.begin(), m_published.end(),
                                      [&](const Published &p) { return p.records.holds(record); });
        if (!ours) {
            conflict(instanceClaim);
            return;
        }
    }
}

void MdnsServiceResponder::takeProbe(const DnsMessage &message)
{
    // Another host probing for a name we are probing for too: the greater
    // record set wins (RFC 6762, 8.2); the loser probes again a second later.
    if (m_state != State::Probing)
        return;
    const DnsName instance = instanceName();
    const DnsName host = hostName();
    for (const bool forInstance : {true, false}) {
        const DnsName &name = forInstance ? instance : host;
        QList<QByteArray> theirs, ours;
        for (const DnsRecord &record : message.authority()) {
            if (sameDnsName(record.name, name))
                theirs.append(tieBreakKey(record));
        }
        if (theirs.isEmpty())
            continue;
        const Published &first = m_published.first();
        QList<DnsRecord> mine =
            forInstance ? QList<DnsRecord>{first.records.service(), first.records.text()}
                        : first.records.addressRecords();
        for (const DnsRecord &record : mine)
            ours.append(tieBreakKey(record));
        std::sort(theirs.begin(), theirs.end());
        std::sort(ours.begin(), ours.end());
        if (std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end())) {
            m_probeTimer.stop();
            m_state = State::Waiting;
            m_waitTimer.start(tieBreakPause);
            return;
        }
    }
}

void MdnsServiceResponder::answer(const DnsMessage &query, const QHostAddress &sender,
                                  quint16 senderPort, const Published &on)
{
    const MdnsServedRecords &records = on.records;
    const bool legacy = senderPort != mdnsPort;
    QList<DnsRecord> answers, additional;
    QList<DnsQuestion> answered;
    bool unicastAsked = false;
    bool probed = false; // a probe for our names is defended at once
    for (const DnsQuestion &question : query.questions) {
        if (question.classOnly() != dnsClassIn && question.classOnly() != DnsType::ANY)
            continue;
        const quint16 type = question.type;
        const auto asks = [type](quint16 t) { return type == t || type == DnsType::ANY; };
        bool ours = true;
        if (sameDnsName(question.name, MdnsServedRecords::serviceType()) && asks(DnsType::PTR)) {
            addOnce(answers, records.pointer());
            addOnce(additional, records.service());
            addOnce(additional, records.text());
            for (const DnsRecord &address : records.addressRecords())
                addOnce(additional, address);
        } else if (sameDnsName(question.name, MdnsServedRecords::enumerationName()) &&
                   asks(DnsType::PTR)) {
            addOnce(answers, records.enumeration());
        } else if (sameDnsName(question.name, records.instance)) {
            if (asks(DnsType::SRV)) {
                addOnce(answers, records.service());
                for (const DnsRecord &address : records.addressRecords())
                    addOnce(additional, address);
            }
            if (asks(DnsType::TXT))
                addOnce(answers, records.text());
            if (!asks(DnsType::SRV) && !asks(DnsType::TXT))
                addOnce(answers, records.instanceNsec());
        } else if (sameDnsName(question.name, records.host)) {
            bool any = false;
            for (const DnsRecord &address : records.addressRecords()) {
                if (asks(address.type)) {
                    addOnce(answers, address);
                    any = true;
                }
            }
            if (!any)
                addOnce(answers, records.hostNsec());
        } else {
            ours = false;
        }
        if (!ours)
            continue;
        unicastAsked = unicastAsked || question.wantsUnicast();
        probed = probed || query.authorityCount > 0;
        const bool repeated =
            std::any_of(answered.begin(), answered.end(), [&](const DnsQuestion &q) {
                return q.type == question.type && sameDnsName(q.name, question.name);
            });
        if (!repeated && answered.size() < maxEchoedQuestions)
            answered.append(question);
    }
    // Known answers the asker holds for at least half their life are left
    // out (RFC 6762, 7.1).
    const QList<DnsRecord> known = query.answers();
    const auto isKnown = [&known](const DnsRecord &record) {
        return std::any_of(known.begin(), known.end(), [&](const DnsRecord &k) {
            return k.sameRecord(record) && k.ttl >= record.ttl / 2;
        });
    };
    answers.removeIf(isKnown);
    additional.removeIf(isKnown);
    additional.removeIf([&answers](const DnsRecord &r) { return holdsName(answers, r); });
    if (answers.isEmpty())
        return;

    const qint64 at = now();
    const bool unicast = legacy || unicastAsked || m_route == MdnsResponderRoute::UnicastOnly;
    const QByteArray place =
        unicast ? unicastPlace(sender, senderPort) : multicastPlace(on.interface.index());
    // A probe is defended at once, but no more often than probes may come.
    const bool defending = probed && at - m_lastDefence >= probeInterval;
    if (defending)
        m_lastDefence = at;
    const auto limited = [&](const DnsRecord &record) {
        return !defending && !m_limit.allows(place, record, at);
    };
    answers.removeIf(limited);
    if (answers.isEmpty())
        return;
    additional.removeIf(limited);

    DnsOutgoing response;
    response.flags = dnsResponseFlags;
    response.answers = answers;
    response.additional = additional;
    if (!unicast) {
        send(response, on);
        return;
    }
    if (!m_limit.takeUnicastPacket(at))
        return;
    response.id = query.id;
    if (legacy) {
        // A plain DNS resolver's query (RFC 6762, 6.7): its question back,
        // short TTLs and no cache-flush bit, which it would misread.
        response.questions = answered;
        for (QList<DnsRecord> *section : {&response.answers, &response.additional}) {
            for (DnsRecord &record : *section) {
                record.ttl = std::min(record.ttl, legacyTtl);
                record.cacheFlush = false;
            }
        }
    }
    m_socket.sendUnicast(writeDnsMessage(response), sender, senderPort);
    if (m_route == MdnsResponderRoute::UnicastOnly)
        m_askers.answered(sender, senderPort, on.interface.index(),
                          at + qint64(records.otherTtl) * 1000);
}

void MdnsServiceResponder::conflict(bool instance)
{
    if (!m_wanted)
        return;
    m_conflicts.append(now());
    if (m_conflicts.size() > conflictBurst)
        m_conflicts.removeFirst();
    const QString before = text(instance ? instanceName() : hostName());
    if (m_state == State::Answering) {
        // Our own records go; the other host keeps the name.
        QList<Published> ours = m_published;
        sayGoodbye(ours, {});
    }
    if (instance)
        m_instanceNumber = MdnsResponderNames::nextNumber(m_instanceNumber);
    else
        m_hostLabel = MdnsResponderNames::hostLabel(QSysInfo::machineHostName());
    m_published = build(*m_wanted);
    m_log(Console::Stream::Debug, QStringLiteral("mDNS: \"%1\" is taken on the LAN; renamed \"%2\"")
                                      .arg(before, text(instance ? instanceName() : hostName())));
    if (m_published.isEmpty()) {
        withdraw();
        return;
    }
    if (m_state == State::Waiting)
        m_state = State::Probing; // a new name is no tie to wait out
    startProbing();
}

void MdnsServiceResponder::logAnnounced()
{
    QStringList addresses;
    quint16 port = 0;
    for (const Published &published : std::as_const(m_published)) {
        port = published.records.port;
        for (const QHostAddress &address : published.records.addresses)
            addresses << address.toString();
    }
    m_log(Console::Stream::Debug, QStringLiteral("mDNS: announcing \"%1\" as %2 at %3 port %4")
                                      .arg(QString::fromUtf8(instanceName().first()),
                                           text(hostName()), addresses.join(QStringLiteral(", ")))
                                      .arg(port));
}
