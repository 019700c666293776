// SPDX-License-Identifier: MIT

#include "MdnsBrowseReport.h"

#include "MdnsRecordCache.h"
#include "TxtRecordDecoding.h"

#include <QSet>

#include <algorithm>

namespace {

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

MdnsBrowseReport::MdnsBrowseReport(const QString &serviceType)
    : m_serviceType(serviceType)
    , m_typeName(dnsName(serviceType.toUtf8().constData()))
{
    m_typeName.append(QByteArrayLiteral("local"));
}

bool MdnsBrowseReport::isInstance(const DnsName &name) const
{
    return name.size() == m_typeName.size() + 1 && sameDnsName(name.mid(1), m_typeName);
}

bool MdnsBrowseReport::reads(const DnsRecord &record) const
{
    switch (record.type) {
    case DnsType::PTR:
        return sameDnsName(record.name, m_typeName) && isInstance(record.target);
    case DnsType::SRV:
    case DnsType::TXT:
        return isInstance(record.name);
    default:
        return false;
    }
}

bool MdnsBrowseReport::setSearching(bool searching)
{
    return std::exchange(m_searching, searching) != searching;
}

void MdnsBrowseReport::setServed(const DnsName &instance, bool served)
{
    m_served.removeIf([&](const DnsName &n) { return sameDnsName(n, instance); });
    if (served)
        m_served.append(instance);
}

bool MdnsBrowseReport::wants(const DnsName &instance) const
{
    // Read as text for the choice only; the name itself stays as heard.
    FoundService service;
    service.name = QString::fromUtf8(instance.first());
    return m_choice.wants(service);
}

bool MdnsBrowseReport::rejects(const DnsName &instance) const
{
    return containsName(m_rejected, instance);
}

bool MdnsBrowseReport::setRejected(const DnsName &instance, bool rejected)
{
    if (rejects(instance) == rejected)
        return false;
    m_rejected.removeIf([&](const DnsName &n) { return sameDnsName(n, instance); });
    if (rejected) {
        m_rejected.append(instance);
        if (m_rejected.size() > maxRejected)
            m_rejected.removeFirst();
    }
    return true;
}

QList<DnsName> MdnsBrowseReport::rankedInstances(const MdnsRecordCache &cache) const
{
    QList<DnsName> tiers[4];
    QSet<QByteArray> seen;
    for (const DnsRecord &ptr : cache.records(m_typeName, DnsType::PTR)) {
        if (seen.contains(nameKey(ptr.target)))
            continue;
        seen.insert(nameKey(ptr.target));
        const int tier = containsName(m_served, ptr.target) ? 0
                         : wants(ptr.target)                ? 1
                         : !rejects(ptr.target)             ? 2
                                                            : 3;
        tiers[tier].append(ptr.target);
    }
    QList<DnsName> ranked;
    for (const QList<DnsName> &tier : tiers)
        ranked += tier;
    return ranked.mid(0, maxInstances);
}

std::optional<InstanceRecords> MdnsBrowseReport::recordsOf(const MdnsRecordCache &cache,
                                                           const DnsName &instance) const
{
    const QList<DnsRecord> srv = cache.records(instance, DnsType::SRV);
    if (srv.isEmpty())
        return std::nullopt;
    InstanceRecords records;
    records.name = instance;
    records.type = m_serviceType;
    records.host = srv.last().target;
    records.ports = portsOf(srv);
    const QList<DnsRecord> txt = cache.records(instance, DnsType::TXT);
    if (!txt.isEmpty())
        records.txt = decodedTxtRecord(txt.last().strings);
    return records;
}

MdnsBrowseReport::Changes MdnsBrowseReport::update(const MdnsRecordCache &cache)
{
    const auto findIn = [](const QList<Followed> &list, const DnsName &name) {
        return std::find_if(list.begin(), list.end(),
                            [&](const Followed &f) { return sameDnsName(f.instance, name); });
    };
    Changes changes;
    QList<Followed> now;
    for (const DnsName &instance : rankedInstances(cache)) {
        // Reported under the spelling first heard.
        const auto before = findIn(m_followed, instance);
        const bool known = before != m_followed.end();
        Followed present{known ? before->instance : instance, {}, known && before->asked};
        present.reported = recordsOf(cache, present.instance);
        // Heard without its service records: asked for once, answered in
        // milliseconds by a responder on this computer.
        if (present.reported)
            present.asked = false;
        else if (!std::exchange(present.asked, true))
            changes.missing.append(present.instance);
        if (present.reported && (!known || before->reported != present.reported))
            changes.found.append(*present.reported);
        now.append(present);
    }
    for (const Followed &before : std::as_const(m_followed)) {
        const auto after = findIn(now, before.instance);
        if (before.reported && (after == now.end() || !after->reported))
            changes.lost.append(*before.reported);
    }
    m_followed = now;
    return changes;
}
