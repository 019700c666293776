// SPDX-License-Identifier: MIT

#pragma once

#include "MdnsBrowseReport.h"
#include "MdnsRecordCache.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

// What the querier has heard, and what it reports of it to each browse.
// The records of admitted packets go into one bounded cache, each kept
// until its TTL ends, except those of a served instance, which are held
// past it (its port is watched by other means) until a goodbye or a flush
// ends them. Asking for them again at 80 % of their TTL, as avahi does,
// would cost six queries a minute while the game is served and notice a
// killed game no sooner than the watch of its port does. Each browse's report is brought up to date once a turn of the
// loop in which the cache or a browse's state changed, and when the
// cache's next record ends; nothing is reported from inside a call: every
// call marks what changed and leaves the report to the loop.
//
// Wakes the loop for the first report after a change (a zero timer, once
// for all the packets of one turn) and when the next record ends (a timer
// set to that moment; none for held records).
class MdnsCacheReports : public QObject
{
    Q_OBJECT
public:
    explicit MdnsCacheReports(const QElapsedTimer &clock, QObject *parent = nullptr);

    void addBrowse(const QString &browseId, const QString &serviceType);
    void removeBrowse(const QString &browseId);
    MdnsBrowseReport *browse(const QString &browseId);

    // The records of one admitted packet that some browse reads.
    void hear(const QList<DnsRecord> &records);
    void setServed(const QString &browseId, const DnsName &instance, bool served);
    void setWanted(const QString &browseId, const ServiceChoice &choice);
    void setRejected(const QString &browseId, const DnsName &instance, bool rejected);
    // Reports once the loop turns: what the cache knows for a new browse.
    void reportSoon();

    bool anySearching() const;
    // A round's questions: the instances of each browsed type.
    QList<DnsQuestion> roundQuestions() const;

    qsizetype recordCount() const { return m_cache.size(); }
    qsizetype mostFollowed() const;
    qsizetype mostRejected() const;

signals:
    void instanceFound(const QString &browseId, const InstanceRecords &instance);
    void instanceLost(const QString &browseId, const InstanceRecords &instance);
    // Instances heard without their service records: to be asked for.
    void recordsMissing(const QList<DnsQuestion> &questions);

private:
    bool read(const DnsRecord &record) const;
    // How long an instance's records are kept when full (higher: longer).
    int keepRank(const DnsName &instance) const;
    void updateHeld();
    void reportNow();
    void armExpiry();

    const QElapsedTimer &m_clock;
    MdnsRecordCache m_cache;
    QHash<QString, MdnsBrowseReport> m_browses;
    QList<DnsName> m_heldNames;
    QTimer m_reportTimer; // the report of what this turn changed
    QTimer m_expiryTimer; // the cache's next record to end
};
