// SPDX-License-Identifier: MIT

#include "MdnsRecordCache.h"

#include <algorithm>

namespace {
constexpr qint64 goodbyeDelay = 1000;
constexpr qint64 flushAge = 1000;
constexpr qsizetype maxHeld = 16;

// An instance's PTR record is held through the instance it names.
const DnsName &ownerOf(const DnsRecord &record)
{
    return record.type == DnsType::PTR ? record.target : record.name;
}
} // namespace

void MdnsRecordCache::add(const DnsRecord &record, qint64 now)
{
    if (record.cacheFlush && record.ttl > 0) {
        for (Entry &entry : m_entries) {
            if (entry.record.type == record.type && entry.heardAt < now - flushAge &&
                sameDnsName(entry.record.name, record.name) && !entry.record.sameRecord(record))
                endASecondLater(entry, now);
        }
    }
    const qint64 expiresAt = record.ttl == 0 ? now + goodbyeDelay : now + qint64(record.ttl) * 1000;
    const auto known = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &entry) {
        return entry.record.sameRecord(record);
    });
    if (known != m_entries.end()) {
        // Heard again: a flush in the next second spares it.
        known->heardAt = now;
        known->record.ttl = record.ttl;
        if (record.ttl == 0) {
            endASecondLater(*known, now);
        } else {
            known->expiresAt = expiresAt;
            known->ending = false;
        }
        return;
    }
    if (record.ttl == 0)
        return; // a goodbye for a record never heard
    const int rank = m_rank ? m_rank(ownerOf(record)) : 0;
    if (m_entries.size() >= m_capacity) {
        // Held records are what is served: a flood makes room among the
        // others, the lowest rank first.
        auto nearest = m_entries.end();
        for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
            if (!isHeld(ownerOf(entry->record)) &&
                (nearest == m_entries.end() || entry->rank < nearest->rank ||
                 (entry->rank == nearest->rank && entry->expiresAt < nearest->expiresAt)))
                nearest = entry;
        }
        // Nothing makes room for a record that is wanted less than any here.
        if (nearest == m_entries.end() || nearest->rank > rank)
            return;
        m_entries.erase(nearest);
    }
    m_entries.append(Entry{record, now, expiresAt, false, rank});
}

void MdnsRecordCache::endASecondLater(Entry &entry, qint64 now)
{
    // An end already set, or the TTL's when it comes first, stays; a held
    // record would not have ended at its TTL, so it too gets its second.
    const qint64 end = now + goodbyeDelay;
    const bool wouldStay = !entry.ending && isHeld(ownerOf(entry.record));
    entry.expiresAt = wouldStay ? end : std::min(entry.expiresAt, end);
    entry.ending = true;
}

bool MdnsRecordCache::isHeld(const DnsName &name) const
{
    return std::any_of(m_held.begin(), m_held.end(),
                       [&](const DnsName &held) { return sameDnsName(held, name); });
}

bool MdnsRecordCache::isOver(const Entry &entry, qint64 now) const
{
    if (entry.expiresAt > now)
        return false;
    // A held record outlives its TTL, but not a goodbye or a flush.
    return entry.ending || !isHeld(ownerOf(entry.record));
}

bool MdnsRecordCache::expire(qint64 now)
{
    return m_entries.removeIf([&](const Entry &entry) { return isOver(entry, now); }) > 0;
}

std::optional<qint64> MdnsRecordCache::nextExpiry() const
{
    std::optional<qint64> next;
    for (const Entry &entry : m_entries) {
        if (!entry.ending && isHeld(ownerOf(entry.record)))
            continue;
        if (!next || entry.expiresAt < *next)
            next = entry.expiresAt;
    }
    return next;
}

QList<DnsRecord> MdnsRecordCache::records(const DnsName &name, quint16 type) const
{
    QList<DnsRecord> found;
    for (const Entry &entry : m_entries) {
        if (entry.record.type == type && sameDnsName(entry.record.name, name))
            found.append(entry.record);
    }
    return found;
}

QList<DnsRecord> MdnsRecordCache::recordsOfType(quint16 type) const
{
    QList<DnsRecord> found;
    for (const Entry &entry : m_entries) {
        if (entry.record.type == type)
            found.append(entry.record);
    }
    return found;
}

void MdnsRecordCache::rerank()
{
    for (Entry &entry : m_entries)
        entry.rank = m_rank ? m_rank(ownerOf(entry.record)) : 0;
}

void MdnsRecordCache::hold(const DnsName &name, bool held)
{
    m_held.removeIf([&](const DnsName &h) { return sameDnsName(h, name); });
    if (held && m_held.size() < maxHeld)
        m_held.append(name);
}
