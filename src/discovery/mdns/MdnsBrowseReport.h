// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"
#include "discovery/InstanceRecords.h"
#include "discovery/ServiceChoice.h"

#include <QList>
#include <QString>

class MdnsRecordCache;

// One browse as the querier sees it: what it browses, what it wants, serves
// and rejects, and what it was last told of each instance. update() reads
// the cache and gives what changed since, and the instances heard without
// their service records, each to be asked for once. Bounded: a browse
// follows maxInstances at most, the served ones first, then those it wants,
// then the others, and last those that failed its check, each in the order
// first heard.
class MdnsBrowseReport
{
public:
    static constexpr qsizetype maxInstances = 32;
    static constexpr qsizetype maxRejected = 64;

    struct Changes
    {
        QList<InstanceRecords> lost;
        QList<InstanceRecords> found; // new, or their records changed
        QList<DnsName> missing;       // heard without service records: ask for them
    };

    explicit MdnsBrowseReport(const QString &serviceType);

    const DnsName &typeName() const { return m_typeName; }
    bool isInstance(const DnsName &name) const;
    // Whether a browse reads this record.
    bool reads(const DnsRecord &record) const;

    bool searching() const { return m_searching; }
    bool setSearching(bool searching);
    const QList<DnsName> &served() const { return m_served; }
    void setServed(const DnsName &instance, bool served);
    void setChoice(const ServiceChoice &choice) { m_choice = choice; }
    bool wants(const DnsName &instance) const;
    bool setRejected(const DnsName &instance, bool rejected);
    bool rejects(const DnsName &instance) const;

    Changes update(const MdnsRecordCache &cache);

    qsizetype followedCount() const { return m_followed.size(); }
    qsizetype rejectedCount() const { return m_rejected.size(); }

private:
    struct Followed
    {
        DnsName instance;                        // as first heard
        std::optional<InstanceRecords> reported; // reported found with these
        bool asked = false;                      // its service records were asked for
    };
    QList<DnsName> rankedInstances(const MdnsRecordCache &cache) const;
    std::optional<InstanceRecords> recordsOf(const MdnsRecordCache &cache,
                                             const DnsName &instance) const;

    QString m_serviceType; // as asked, "_oscjson._tcp"
    DnsName m_typeName;    // "_oscjson._tcp.local"
    bool m_searching = true;
    ServiceChoice m_choice;
    QList<DnsName> m_served;
    QList<DnsName> m_rejected; // instances whose check failed, oldest first
    QList<Followed> m_followed;
};
