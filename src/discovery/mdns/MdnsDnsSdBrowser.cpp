// SPDX-License-Identifier: MIT

#include "MdnsDnsSdBrowser.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QNetworkInterface>
#include <QRandomGenerator>

#include <algorithm>
#include <utility>

namespace {

constexpr quint16 mdnsPort = 5353;
// An instance found without its SRV record is asked for once; the answer
// comes in milliseconds from a responder on this computer.
constexpr qint64 resolutionTimeout = 2000;
constexpr qsizetype maxResolutions = 64;
// Answers are taken only to queries this recent, by their id.
constexpr qint64 queryIdLife = 10000;
constexpr qsizetype maxQueryIds = 16;
// A browse follows this many instances at most: a flood of names from the
// network makes no more checks or resolutions than that.
constexpr qsizetype maxInstances = 32;

bool isAddressOfThisComputer(const QHostAddress &address)
{
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(),
                       [&](const QHostAddress &a) { return a.isEqual(address); });
}

QString text(const DnsName &name)
{
    QStringList labels;
    for (const QByteArray &label : name)
        labels << QString::fromUtf8(label);
    return labels.join(QLatin1Char('.'));
}

// The instance's full name: its label, then the service type's name.
DnsName instanceName(const QByteArray &label, const DnsName &typeName)
{
    DnsName name{label};
    name += typeName;
    return name;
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
    : DnsSdBrowser(parent)
{
    m_clock.start();
    for (QTimer *timer : {&m_queryTimer, &m_expiryTimer, &m_resolutionTimer})
        timer->setSingleShot(true);
    // A coarse timer may fire a little early, and the rounds are at most one a second.
    m_queryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_queryTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::queryRound);
    connect(&m_expiryTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::cacheChanged);
    connect(&m_resolutionTimer, &QTimer::timeout, this, &MdnsDnsSdBrowser::answerResolutions);
    connect(&m_transport, &MdnsTransport::packetReceived, this, &MdnsDnsSdBrowser::onPacket);
}

MdnsDnsSdBrowser::~MdnsDnsSdBrowser() = default;

QFuture<void> MdnsDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    if (!m_opened) {
        m_opened = true;
        m_openError = m_transport.open();
        if (!m_openError) {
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

QFuture<FoundService> MdnsDnsSdBrowser::resolve(const QString &browseId,
                                                const FoundService &instance)
{
    const auto browse = m_browses.constFind(browseId);
    if (browse == m_browses.cend() || !instance.name)
        return failedFuture<FoundService>(Failure(QStringLiteral("no such instance")));
    const DnsName name = instanceName(instance.name->toUtf8(), browse->typeName);
    if (const std::optional<FoundService> known = resolved(*browse, name))
        return readyFuture(*known);
    if (m_resolutions.size() >= maxResolutions)
        return failedFuture<FoundService>(Failure(QStringLiteral("too many resolutions at once")));
    Resolution resolution{browseId, name, now() + resolutionTimeout,
                          std::make_shared<QPromise<FoundService>>()};
    resolution.promise->start();
    QFuture<FoundService> future = resolution.promise->future();
    m_resolutions.append(resolution);
    sendQuestions({DnsQuestion{name, DnsType::SRV}, DnsQuestion{name, DnsType::TXT}});
    if (!m_resolutionTimer.isActive())
        m_resolutionTimer.start(int(resolutionTimeout));
    return future;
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

void MdnsDnsSdBrowser::setServed(const QString &browseId, const FoundService &instance, bool served)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end() || !instance.name)
        return;
    const DnsName name = instanceName(instance.name->toUtf8(), browse->typeName);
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

void MdnsDnsSdBrowser::onPacket(const QByteArray &packet, const QHostAddress &sender,
                                quint16 senderPort, bool fromQuerySocket)
{
    // Responses come from port 5353 (RFC 6762, 6); ours also by the id of a
    // query of ours, so that nobody else's unicast is taken for an answer.
    if (senderPort != mdnsPort)
        return;
    const std::optional<DnsMessage> message = parseDnsMessage(packet);
    if (!message || !message->isResponse())
        return;
    if (fromQuerySocket) {
        const qint64 at = now();
        const bool ours = std::any_of(m_queryIds.begin(), m_queryIds.end(), [&](const auto &q) {
            return q.first == message->id && at - q.second < queryIdLife;
        });
        // Our queries reach this computer's responders only: an answer
        // from elsewhere is no answer to them.
        if (!ours || !isAddressOfThisComputer(sender))
            return;
    }
    bool added = false;
    for (const DnsRecord &record : message->records) {
        if (record.recordClass == dnsClassIn && wanted(record)) {
            m_cache.add(record, now());
            added = true;
        }
    }
    if (added)
        cacheChanged();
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
    answerResolutions();
    armExpiry();
}

void MdnsDnsSdBrowser::report(const QString &browseId, Browse &browse)
{
    QList<Reported> now;
    for (const DnsRecord &ptr : m_cache.records(browse.typeName, DnsType::PTR)) {
        const bool known = std::any_of(now.begin(), now.end(), [&](const Reported &r) {
            return sameDnsName(r.instance, ptr.target);
        });
        if (!known)
            now.append(Reported{ptr.target, portsOf(m_cache.records(ptr.target, DnsType::SRV))});
        if (now.size() == maxInstances)
            break;
    }
    const auto instanceOf = [&browse](const DnsName &name) {
        FoundService instance;
        instance.name = QString::fromUtf8(name.first());
        instance.type = browse.serviceType;
        return instance;
    };
    const auto findIn = [](const QList<Reported> &list, const DnsName &name) {
        return std::find_if(list.begin(), list.end(),
                            [&](const Reported &r) { return sameDnsName(r.instance, name); });
    };
    // Worked out first and told after, since a listener may call back.
    QList<FoundService> lost, found;
    QList<std::pair<FoundService, QList<quint16>>> moved;
    for (const Reported &before : std::as_const(browse.reported)) {
        if (findIn(now, before.instance) == now.end())
            lost.append(instanceOf(before.instance));
    }
    for (const Reported &present : std::as_const(now)) {
        const auto before = findIn(browse.reported, present.instance);
        if (before == browse.reported.end())
            found.append(instanceOf(present.instance));
        if ((before == browse.reported.end() && !present.ports.isEmpty()) ||
            (before != browse.reported.end() && before->ports != present.ports))
            moved.append({instanceOf(present.instance), present.ports});
    }
    browse.reported = now;
    for (const FoundService &instance : std::as_const(lost))
        emit instanceLost(browseId, instance);
    for (const FoundService &instance : std::as_const(found))
        emit instanceFound(browseId, instance);
    for (const auto &[instance, ports] : std::as_const(moved))
        emit portsChanged(browseId, instance, ports);
}

std::optional<FoundService> MdnsDnsSdBrowser::resolved(const Browse &browse,
                                                       const DnsName &instance) const
{
    const QList<DnsRecord> srv = m_cache.records(instance, DnsType::SRV);
    if (srv.isEmpty())
        return std::nullopt;
    FoundService service;
    service.name = QString::fromUtf8(instance.first());
    service.type = browse.serviceType;
    service.host = text(srv.last().target);
    service.port = srv.last().port;
    const QList<DnsRecord> txt = m_cache.records(instance, DnsType::TXT);
    if (!txt.isEmpty())
        service.txt = txtRecord(txt.last().strings);
    return service;
}

void MdnsDnsSdBrowser::answerResolutions()
{
    const qint64 at = now();
    std::optional<qint64> nextDeadline;
    for (qsizetype i = 0; i < m_resolutions.size();) {
        Resolution &resolution = m_resolutions[i];
        const auto browse = m_browses.constFind(resolution.browseId);
        std::optional<FoundService> answer;
        if (browse != m_browses.cend())
            answer = resolved(*browse, resolution.instance);
        if (answer) {
            resolution.promise->addResult(*answer);
            resolution.promise->finish();
        } else if (browse == m_browses.cend() || at >= resolution.deadline) {
            failPromise(*resolution.promise, Failure(QStringLiteral("no SRV record came for ") +
                                                     text(resolution.instance)));
        } else {
            nextDeadline =
                std::min(nextDeadline.value_or(resolution.deadline), resolution.deadline);
            ++i;
            continue;
        }
        m_resolutions.removeAt(i);
    }
    if (nextDeadline)
        m_resolutionTimer.start(int(std::max<qint64>(0, *nextDeadline - at)));
    else
        m_resolutionTimer.stop();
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
    m_queryIds.append({id, now()});
    if (m_queryIds.size() > maxQueryIds)
        m_queryIds.removeFirst();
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
    // Records that outlived their TTL while held end now.
    cacheChanged();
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
