// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"

#include <QList>

#include <functional>
#include <optional>

// The records a querier has heard, each until its TTL runs out. Bounded:
// when full, a record of the lowest keep rank, the one nearest its end
// among those, makes room, so a flood of names cannot grow it nor push out
// what is wanted most. Times are milliseconds of one steady
// clock, given by the caller.
class MdnsRecordCache
{
public:
    explicit MdnsRecordCache(qsizetype capacity = 512)
        : m_capacity(capacity)
    {
    }

    // A record heard now. A TTL of 0 is a goodbye: the record goes a second
    // later (RFC 6762, 10.1). The cache-flush bit ends, a second later, the
    // other records of the same name and type heard more than a second ago.
    void add(const DnsRecord &record, qint64 now);
    // Drops the records whose time is over; true when any went.
    bool expire(qint64 now);
    std::optional<qint64> nextExpiry() const;

    // The live records of that name and type, oldest first.
    QList<DnsRecord> records(const DnsName &name, quint16 type) const;
    // Every live record of that type, oldest first.
    QList<DnsRecord> recordsOfType(quint16 type) const;
    // The records of a name as kept past their TTL: while held, they expire
    // only by a goodbye or a flush. For a service that is watched by other
    // means and whose responder's answers carry short TTLs.
    void hold(const DnsName &name, bool held);
    qsizetype size() const { return m_entries.size(); }
    qsizetype capacity() const { return m_capacity; }
    // How long an instance's records are kept when room is needed: a lower
    // rank goes first. Read when a record is added, and for all on rerank().
    using KeepRank = std::function<int(const DnsName &instance)>;
    void setKeepRank(KeepRank rank) { m_rank = std::move(rank); }
    void rerank();

private:
    struct Entry
    {
        DnsRecord record;
        qint64 heardAt = 0; // when last heard
        qint64 expiresAt = 0;
        bool ending = false; // a goodbye or a flush set its end
        int rank = 0;
    };
    void endASecondLater(Entry &entry, qint64 now);
    bool isHeld(const DnsName &name) const;
    bool isOver(const Entry &entry, qint64 now) const;

    qsizetype m_capacity;
    QList<Entry> m_entries; // in the order first heard
    QList<DnsName> m_held;
    KeepRank m_rank;
};
