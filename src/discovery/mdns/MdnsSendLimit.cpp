// SPDX-License-Identifier: MIT

#include "MdnsSendLimit.h"

namespace {

// The record by name, type and data: the TTL aside, so that an answer and
// an announcement of the same record count as one.
QByteArray recordKey(const DnsRecord &record)
{
    QByteArray key;
    for (const QByteArray &label : record.name) {
        key.append(char(label.size()));
        key.append(label.toLower());
    }
    key.append(char(record.type >> 8)).append(char(record.type & 0xff));
    key.append(char(record.port >> 8)).append(char(record.port & 0xff));
    key.append(record.address);
    for (const QByteArray &label : record.target) {
        key.append(char(label.size()));
        key.append(label.toLower());
    }
    return key;
}

} // namespace

bool MdnsSendLimit::allows(const QByteArray &place, const DnsRecord &record, qint64 now)
{
    const QByteArray key = place + '\0' + recordKey(record);
    if (const auto sent = m_sent.constFind(key); sent != m_sent.cend() && now - *sent < interval)
        return false;
    if (!m_sent.contains(key) && m_sent.size() >= maxEntries) {
        m_sent.removeIf([now](const auto &entry) { return now - entry.value() >= interval; });
        if (m_sent.size() >= maxEntries)
            return false;
    }
    m_sent.insert(key, now);
    return true;
}

void MdnsSendLimit::sent(const QByteArray &place, const DnsRecord &record, qint64 now)
{
    const QByteArray key = place + '\0' + recordKey(record);
    if (m_sent.contains(key) || m_sent.size() < maxEntries)
        m_sent.insert(key, now);
}

bool MdnsSendLimit::takeUnicastPacket(qint64 now)
{
    if (now - m_unicastSecond >= interval) {
        m_unicastSecond = now;
        m_unicastPackets = 0;
    }
    if (m_unicastPackets >= unicastPacketsPerSecond)
        return false;
    ++m_unicastPackets;
    return true;
}
