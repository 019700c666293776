// SPDX-License-Identifier: MIT

#include "MdnsDnsSdBrowser.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// A packet gives the cache this many of the records a browse reads, at
// most: a responder answers for one instance at a time, with a few.
constexpr qsizetype maxRecordsPerPacket = 32;

// The instance's name as one key, without regard to ASCII case.
QByteArray nameKey(const DnsName &name)
{
    QByteArray key;
    for (const QByteArray &label : name) {
        key.append(char(label.size()));
        key.append(label.toLower());
    }
    return key;
}

bool containsName(const QList<DnsName> &names, const DnsName &name)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const DnsName &n) { return sameDnsName(n, name); });
}

bool isInstanceOf(const DnsName &name, const DnsName &typeName)
{
    return name.size() == typeName.size() + 1 && sameDnsName(name.mid(1), typeName);
}

TxtRecord txtRecord(const QList<QByteArray> &strings)
{
    TxtRecord txt;
    for (const QByteArray &entry : strings) {
        const qsizetype equals = entry.indexOf('=');
        const QString key = QString::fromUtf8(equals < 0 ? entry : entry.left(equals));
        // An empty key is no entry, and the first of a key wins (RFC 6763, 6.4).
        if (key.isEmpty() || txt.contains(key))
            continue;
        txt.insert(key, equals < 0 ? std::nullopt : std::optional(entry.mid(equals + 1)));
    }
    return txt;
}

QList<quint16> portsOf(const QList<DnsRecord> &srv)
{
    QList<quint16> ports;
    for (const DnsRecord &record : srv) {
        if (!ports.contains(record.port))
            ports.append(record.port);
    }
    return ports;
}

} // namespace

MdnsDnsSdBrowser::MdnsDnsSdBrowser(QObject *parent)
    : MdnsDnsSdBrowser(Options(), parent)
{
}

MdnsDnsSdBrowser::MdnsDnsSdBrowser(Options options, QObject *parent)
    : DnsSdBrowser(parent)
    , m_options(std::move(options))
    , m_thisComputer(m_options.thisComputer
                         ? m_options.thisComputer
                         : ThisComputerAddresses::Source(&QNetworkInterface::allAddresses))
    , m_admission(m_thisComputer)
{
    m_clock.start();
    for (QTimer *timer : {&m_queryTimer, &m_expiryTimer, &m_reportTimer})
        timer->setSingleShot(true);
    m_reportTimer.setInterval(0);
    connect(&m_reportTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::cacheChanged);
    m_cache.setKeepRank([this](const DnsName &instance) { return keepRank(instance); });
    // A coarse timer may fire a little early, and the rounds are at most one a second.
    m_queryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_queryTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::queryRound);
    connect(&m_expiryTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::cacheChanged);
    m_transport.setReceiver(
        [this](QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
               bool fromQuerySocket) { receive(packet, sender, senderPort, fromQuerySocket); });
}

MdnsDnsSdBrowser::~MdnsDnsSdBrowser() = default;

QFuture<void> MdnsDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    if (!m_opened) {
        m_opened = true;
        // Read in the network namespace the sockets are made in.
        m_thisComputer.start();
        if (!m_options.querySink)
            m_openError = m_transport.open();
        if (!m_openError && !m_options.querySink) {
            Console::debugLine(
                m_transport.listenError().isEmpty()
                    ? QStringLiteral("Browsing DNS-SD with Portlantern's own mDNS querier: asking "
                                     "this computer's responders, and hearing announcements on "
                                     "UDP port 5353")
                    : QStringLiteral("Browsing DNS-SD with Portlantern's own mDNS querier: asking "
                                     "this computer's responders only (UDP port 5353: %1)")
                          .arg(m_transport.listenError()));
        }
    }
    if (m_openError) {
        // No socket now; the next browse tries again.
        m_opened = false;
        return failedFuture<void>(Failure(*std::exchange(m_openError, std::nullopt)));
    }
    Browse browse;
    browse.serviceType = serviceType;
    browse.typeName = dnsName(serviceType.toUtf8().constData());
    browse.typeName.append(QByteArrayLiteral("local"));
    m_browses.insert(browseId, browse);
    QMetaObject::invokeMethod(
        this,
        [this, browseId] {
            emit browsingBegun(browseId);
            // What the cache knows already, then what this computer answers.
            if (m_browses.contains(browseId))
                report(browseId, m_browses[browseId]);
            queryWhenAllowed();
        },
        Qt::QueuedConnection);
    QPromise<void> accepted;
    accepted.start();
    accepted.finish();
    return accepted.future();
}

void MdnsDnsSdBrowser::setSearching(const QString &browseId, bool searching)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end() || browse->searching == searching)
        return;
    browse->searching = searching;
    if (searching)
        queryWhenAllowed();
    else
        updateSchedule();
}

void MdnsDnsSdBrowser::lookAgain(const QString &browseId)
{
    if (m_browses.contains(browseId))
        queryWhenAllowed();
}

void MdnsDnsSdBrowser::setServed(const QString &browseId, const DnsName &name, bool served)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end() || !isInstanceOf(name, browse->typeName))
        return;
    browse->served.removeIf([&](const DnsName &n) { return sameDnsName(n, name); });
    if (served)
        browse->served.append(name);
    updateHeld();
}

void MdnsDnsSdBrowser::browseEnded(const QString &browseId)
{
    if (m_browses.remove(browseId) == 0)
        return;
    updateHeld();
    updateSchedule();
}

void MdnsDnsSdBrowser::setWanted(const QString &browseId, const ServiceChoice &choice)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end())
        return;
    browse->choice = choice;
    m_cache.rerank();
    reportSoon();
}

void MdnsDnsSdBrowser::setRejected(const QString &browseId, const DnsName &name, bool rejected)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end() || !isInstanceOf(name, browse->typeName))
        return;
    const bool was = containsName(browse->rejected, name);
    if (was == rejected)
        return;
    browse->rejected.removeIf([&](const DnsName &n) { return sameDnsName(n, name); });
    if (rejected) {
        browse->rejected.append(name);
        if (browse->rejected.size() > maxRejected)
            browse->rejected.removeFirst();
    }
    m_cache.rerank();
    reportSoon();
}

MdnsDnsSdBrowser::Held MdnsDnsSdBrowser::held() const
{
    Held held;
    held.records = m_cache.size();
    for (const Browse &browse : m_browses) {
        held.reported = std::max(held.reported, browse.reported.size());
        held.rejected = std::max(held.rejected, browse.rejected.size());
    }
    return held;
}

void MdnsDnsSdBrowser::receive(QByteArrayView packet, const QHostAddress &sender,
                               quint16 senderPort, bool fromQuerySocket)
{
    // Judged by its source before a byte of it is read.
    if (!m_admission.admitsSender(sender, senderPort))
        return;
    const std::optional<DnsMessage> message = parseDnsMessage(packet);
    if (!message || !m_admission.admitsMessage(*message, fromQuerySocket, now()))
        return;
    qsizetype added = 0;
    for (const DnsRecord &record : message->records) {
        if (record.recordClass == dnsClassIn && wanted(record)) {
            m_cache.add(record, now());
            if (++added == maxRecordsPerPacket)
                break;
        }
    }
    if (added > 0)
        reportSoon();
}

void MdnsDnsSdBrowser::reportSoon()
{
    // Once for all the packets of this turn of the loop.
    if (!m_reportTimer.isActive())
        m_reportTimer.start();
}

int MdnsDnsSdBrowser::keepRank(const DnsName &instance) const
{
    // Wanted first, then the others, and last those that failed a check.
    int rank = 1;
    for (const Browse &browse : m_browses) {
        if (!isInstanceOf(instance, browse.typeName))
            continue;
        FoundService service;
        service.name = QString::fromUtf8(instance.first());
        if (browse.choice.wants(service))
            return 2;
        if (containsName(browse.rejected, instance))
            rank = 0;
    }
    return rank;
}

bool MdnsDnsSdBrowser::wanted(const DnsRecord &record) const
{
    for (const Browse &browse : m_browses) {
        switch (record.type) {
        case DnsType::PTR:
            if (sameDnsName(record.name, browse.typeName) &&
                isInstanceOf(record.target, browse.typeName))
                return true;
            break;
        case DnsType::SRV:
        case DnsType::TXT:
            if (isInstanceOf(record.name, browse.typeName))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

void MdnsDnsSdBrowser::cacheChanged()
{
    m_cache.expire(now());
    // A report may end a browse: each is looked up again.
    for (const QString &browseId : m_browses.keys()) {
        const auto browse = m_browses.find(browseId);
        if (browse != m_browses.end())
            report(browseId, *browse);
    }
    armExpiry();
}

void MdnsDnsSdBrowser::report(const QString &browseId, Browse &browse)
{
    // A browse follows so many instances at most: the served ones first, then
    // those it wants, then the others, and last those that failed its check,
    // each in the order first heard.
    QList<DnsName> tiers[4];
    QSet<QByteArray> seen;
    for (const DnsRecord &ptr : m_cache.records(browse.typeName, DnsType::PTR)) {
        if (seen.contains(nameKey(ptr.target)))
            continue;
        seen.insert(nameKey(ptr.target));
        FoundService service;
        service.name = QString::fromUtf8(ptr.target.first());
        const int tier = containsName(browse.served, ptr.target)      ? 0
                         : browse.choice.wants(service)               ? 1
                         : !containsName(browse.rejected, ptr.target) ? 2
                                                                      : 3;
        tiers[tier].append(ptr.target);
    }
    const auto findIn = [](const QList<Reported> &list, const DnsName &name) {
        return std::find_if(list.begin(), list.end(),
                            [&](const Reported &r) { return sameDnsName(r.instance, name); });
    };
    QList<Reported> now;
    QList<DnsQuestion> questions;
    for (const QList<DnsName> &tier : tiers) {
        for (const DnsName &instance : tier) {
            if (now.size() == maxInstances)
                break;
            // Reported under the spelling first heard.
            const auto before = findIn(browse.reported, instance);
            const bool known = before != browse.reported.end();
            const DnsName &name = known ? before->instance : instance;
            Reported present{name, recordsOf(browse, name), known && before->asked};
            // Found without its service records: asked for once, answered in
            // milliseconds by a responder on this computer.
            if (!present.records && !present.asked) {
                present.asked = true;
                questions << DnsQuestion{present.instance, DnsType::SRV}
                          << DnsQuestion{present.instance, DnsType::TXT};
            } else if (present.records) {
                present.asked = false;
            }
            now.append(present);
        }
    }
    // Worked out first and told after, since a listener may call back.
    QList<InstanceRecords> lost, found;
    for (const Reported &before : std::as_const(browse.reported)) {
        const auto after = findIn(now, before.instance);
        if (before.records && (after == now.end() || !after->records))
            lost.append(*before.records);
    }
    for (const Reported &present : std::as_const(now)) {
        const auto before = findIn(browse.reported, present.instance);
        if (present.records &&
            (before == browse.reported.end() || before->records != present.records))
            found.append(*present.records);
    }
    browse.reported = now;
    if (!questions.isEmpty())
        sendQuestions(questions);
    for (const InstanceRecords &instance : std::as_const(lost))
        emit instanceLost(browseId, instance);
    for (const InstanceRecords &instance : std::as_const(found))
        emit instanceFound(browseId, instance);
}

std::optional<InstanceRecords> MdnsDnsSdBrowser::recordsOf(const Browse &browse,
                                                           const DnsName &instance) const
{
    const QList<DnsRecord> srv = m_cache.records(instance, DnsType::SRV);
    if (srv.isEmpty())
        return std::nullopt;
    InstanceRecords records;
    records.name = instance;
    records.type = browse.serviceType;
    records.host = srv.last().target;
    records.ports = portsOf(srv);
    const QList<DnsRecord> txt = m_cache.records(instance, DnsType::TXT);
    if (!txt.isEmpty())
        records.txt = txtRecord(txt.last().strings);
    return records;
}

void MdnsDnsSdBrowser::queryRound()
{
    QList<DnsQuestion> questions;
    for (const Browse &browse : std::as_const(m_browses)) {
        const bool asked =
            std::any_of(questions.begin(), questions.end(),
                        [&](const DnsQuestion &q) { return sameDnsName(q.name, browse.typeName); });
        if (!asked)
            questions.append(DnsQuestion{browse.typeName, DnsType::PTR});
    }
    if (!questions.isEmpty())
        sendQuestions(questions);
    updateSchedule();
}

void MdnsDnsSdBrowser::queryWhenAllowed()
{
    // At most one round a second, however many browses ask for one.
    const int wait = msUntilNextRound();
    if (wait == 0)
        queryRound();
    else if (!m_queryTimer.isActive() || m_queryTimer.remainingTime() > wait)
        m_queryTimer.start(wait);
}

int MdnsDnsSdBrowser::msUntilNextRound() const
{
    const qint64 since = m_lastQuery < 0 ? m_queryInterval.count() : now() - m_lastQuery;
    return int(std::max<qint64>(0, m_queryInterval.count() - since));
}

void MdnsDnsSdBrowser::sendQuestions(const QList<DnsQuestion> &questions)
{
    // A new id each time: the answers are told from others' by it, and a
    // responder that drops repeated packets does not drop the next query.
    const quint16 id = quint16(QRandomGenerator::global()->bounded(1, 65536));
    m_admission.querySent(id, now());
    if (m_options.querySink)
        m_options.querySink(dnsQuery(id, questions));
    else
        m_transport.sendQuery(dnsQuery(id, questions));
    m_lastQuery = now();
}

void MdnsDnsSdBrowser::updateSchedule()
{
    const bool searching = std::any_of(m_browses.cbegin(), m_browses.cend(),
                                       [](const Browse &browse) { return browse.searching; });
    if (!searching) {
        m_queryTimer.stop();
        return;
    }
    const int wait = msUntilNextRound();
    if (!m_queryTimer.isActive() || m_queryTimer.remainingTime() > wait)
        m_queryTimer.start(wait);
}

void MdnsDnsSdBrowser::updateHeld()
{
    QList<DnsName> held;
    for (const Browse &browse : std::as_const(m_browses)) {
        for (const DnsName &name : browse.served) {
            if (std::none_of(held.begin(), held.end(),
                             [&](const DnsName &h) { return sameDnsName(h, name); }))
                held.append(name);
        }
    }
    for (const DnsName &name : std::as_const(m_heldNames)) {
        if (std::none_of(held.begin(), held.end(),
                         [&](const DnsName &h) { return sameDnsName(h, name); }))
            m_cache.hold(name, false);
    }
    for (const DnsName &name : std::as_const(held))
        m_cache.hold(name, true);
    m_heldNames = held;
    // Records that outlived their TTL while held end now, reported from the
    // loop: never from inside the call that let them go.
    reportSoon();
}

void MdnsDnsSdBrowser::armExpiry()
{
    const std::optional<qint64> next = m_cache.nextExpiry();
    if (!next) {
        m_expiryTimer.stop();
        return;
    }
    m_expiryTimer.start(int(std::clamp<qint64>(*next - now(), 0, 24 * 3600 * 1000)));
}
