// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"

#include <QByteArray>
#include <QHash>

// No record goes to the same place more than once a second (RFC 6762, 6):
// a place is an interface for multicast, an address and port for unicast.
// Unicast answers also share a budget per second, so that queries from
// many forged sources cannot turn the responder into a flood. Bounded:
// when the table is full of places served this second, more are refused.
class MdnsSendLimit
{
public:
    static constexpr qint64 interval = 1000;
    static constexpr qsizetype maxEntries = 512;
    static constexpr int unicastPacketsPerSecond = 64;

    // Whether record may go to place now; if so, it counts as sent.
    bool allows(const QByteArray &place, const DnsRecord &record, qint64 now);
    // Counts record as sent to place now, limit or not (announcements, goodbyes).
    void sent(const QByteArray &place, const DnsRecord &record, qint64 now);
    // Whether one more unicast packet may leave this second; if so, it counts.
    bool takeUnicastPacket(qint64 now);
    // Forgets every place: the records served changed.
    void clear() { m_sent.clear(); }
    qsizetype size() const { return m_sent.size(); }

private:
    QHash<QByteArray, qint64> m_sent;
    qint64 m_unicastSecond = -interval;
    int m_unicastPackets = 0;
};
