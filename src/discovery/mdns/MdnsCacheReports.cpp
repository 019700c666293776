// SPDX-License-Identifier: MIT

#include "MdnsCacheReports.h"

#include <algorithm>

namespace {
// A packet gives the cache this many of the records a browse reads, at
// most: a responder answers for one instance at a time, with a few.
constexpr qsizetype maxRecordsPerPacket = 32;

bool containsName(const QList<DnsName> &names, const DnsName &name)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const DnsName &n) { return sameDnsName(n, name); });
}
} // namespace

MdnsCacheReports::MdnsCacheReports(const QElapsedTimer &clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
{
    for (QTimer *timer : {&m_reportTimer, &m_expiryTimer}) {
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &MdnsCacheReports::reportNow);
    }
    m_reportTimer.setInterval(0);
    m_cache.setKeepRank([this](const DnsName &instance) { return keepRank(instance); });
}

void MdnsCacheReports::addBrowse(const QString &browseId, const QString &serviceType)
{
    m_browses.insert(browseId, MdnsBrowseReport(serviceType));
}

void MdnsCacheReports::removeBrowse(const QString &browseId)
{
    if (m_browses.remove(browseId) > 0)
        updateHeld();
}

MdnsBrowseReport *MdnsCacheReports::browse(const QString &browseId)
{
    const auto found = m_browses.find(browseId);
    return found == m_browses.end() ? nullptr : &*found;
}

void MdnsCacheReports::hear(const QList<DnsRecord> &records)
{
    qsizetype added = 0;
    for (const DnsRecord &record : records) {
        if (record.recordClass == dnsClassIn && read(record)) {
            m_cache.add(record, m_clock.elapsed());
            if (++added == maxRecordsPerPacket)
                break;
        }
    }
    if (added > 0)
        reportSoon();
}

bool MdnsCacheReports::read(const DnsRecord &record) const
{
    return std::any_of(m_browses.cbegin(), m_browses.cend(),
                       [&](const MdnsBrowseReport &browse) { return browse.reads(record); });
}

void MdnsCacheReports::setServed(const QString &browseId, const DnsName &instance, bool served)
{
    MdnsBrowseReport *report = browse(browseId);
    if (!report || !report->isInstance(instance))
        return;
    report->setServed(instance, served);
    updateHeld();
}

void MdnsCacheReports::setWanted(const QString &browseId, const ServiceChoice &choice)
{
    MdnsBrowseReport *report = browse(browseId);
    if (!report)
        return;
    report->setChoice(choice);
    m_cache.rerank();
    reportSoon();
}

void MdnsCacheReports::setRejected(const QString &browseId, const DnsName &instance, bool rejected)
{
    MdnsBrowseReport *report = browse(browseId);
    if (!report || !report->isInstance(instance) || !report->setRejected(instance, rejected))
        return;
    m_cache.rerank();
    reportSoon();
}

void MdnsCacheReports::reportSoon()
{
    // Once for all the packets and calls of this turn of the loop.
    if (!m_reportTimer.isActive())
        m_reportTimer.start();
}

bool MdnsCacheReports::anySearching() const
{
    return std::any_of(m_browses.cbegin(), m_browses.cend(),
                       [](const MdnsBrowseReport &browse) { return browse.searching(); });
}

QList<DnsQuestion> MdnsCacheReports::roundQuestions() const
{
    QList<DnsQuestion> questions;
    for (const MdnsBrowseReport &browse : m_browses) {
        const bool asked =
            std::any_of(questions.begin(), questions.end(), [&](const DnsQuestion &q) {
                return sameDnsName(q.name, browse.typeName());
            });
        if (!asked)
            questions.append(DnsQuestion{browse.typeName(), DnsType::PTR});
    }
    return questions;
}

qsizetype MdnsCacheReports::mostFollowed() const
{
    qsizetype most = 0;
    for (const MdnsBrowseReport &browse : m_browses)
        most = std::max(most, browse.followedCount());
    return most;
}

qsizetype MdnsCacheReports::mostRejected() const
{
    qsizetype most = 0;
    for (const MdnsBrowseReport &browse : m_browses)
        most = std::max(most, browse.rejectedCount());
    return most;
}

int MdnsCacheReports::keepRank(const DnsName &instance) const
{
    // Wanted first, then the others, and last those that failed a check.
    int rank = 1;
    for (const MdnsBrowseReport &browse : m_browses) {
        if (!browse.isInstance(instance))
            continue;
        if (browse.wants(instance))
            return 2;
        if (browse.rejects(instance))
            rank = 0;
    }
    return rank;
}

void MdnsCacheReports::updateHeld()
{
    QList<DnsName> held;
    for (const MdnsBrowseReport &browse : std::as_const(m_browses)) {
        for (const DnsName &name : browse.served()) {
            if (!containsName(held, name))
                held.append(name);
        }
    }
    for (const DnsName &name : std::as_const(m_heldNames)) {
        if (!containsName(held, name))
            m_cache.hold(name, false);
    }
    for (const DnsName &name : std::as_const(held))
        m_cache.hold(name, true);
    m_heldNames = held;
    // Records that outlived their TTL while held end at the next report.
    reportSoon();
}

void MdnsCacheReports::reportNow()
{
    m_cache.expire(m_clock.elapsed());
    // Worked out for every browse first and told after, since a listener
    // may call back and end a browse.
    QList<std::pair<QString, MdnsBrowseReport::Changes>> changes;
    QList<DnsQuestion> missing;
    for (auto browse = m_browses.begin(); browse != m_browses.end(); ++browse) {
        changes.append({browse.key(), browse->update(m_cache)});
        for (const DnsName &name : std::as_const(changes.last().second.missing)) {
            const bool asked =
                std::any_of(missing.begin(), missing.end(),
                            [&](const DnsQuestion &q) { return sameDnsName(q.name, name); });
            if (!asked)
                missing << DnsQuestion{name, DnsType::SRV} << DnsQuestion{name, DnsType::TXT};
        }
    }
    armExpiry();
    if (!missing.isEmpty())
        emit recordsMissing(missing);
    for (const auto &[browseId, change] : std::as_const(changes)) {
        for (const InstanceRecords &instance : change.lost)
            emit instanceLost(browseId, instance);
        for (const InstanceRecords &instance : change.found)
            emit instanceFound(browseId, instance);
    }
}

void MdnsCacheReports::armExpiry()
{
    const std::optional<qint64> next = m_cache.nextExpiry();
    if (!next) {
        m_expiryTimer.stop();
        return;
    }
    m_expiryTimer.start(int(std::clamp<qint64>(*next - m_clock.elapsed(), 0, 24 * 3600 * 1000)));
}
