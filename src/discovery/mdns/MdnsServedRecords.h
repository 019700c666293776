// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"

#include <QHostAddress>
#include <QList>

// The records the responder serves for one instance on one interface: the
// PTR from the service type (and the type's from the enumeration name), the
// instance's SRV and TXT, and the host's A and AAAA for the addresses the
// listener has there. Unique records carry the cache-flush bit, shared ones
// (the PTRs) do not (RFC 6762, 10.2).
struct MdnsServedRecords
{
    DnsName instance;              // "<label>._oscjson._tcp.local"
    DnsName host;                  // "<label>.local"
    quint16 port = 0;              // the listener's
    QList<QByteArray> txt;         // the served instance's, as read
    QList<QHostAddress> addresses; // on this interface
    quint32 hostTtl = 120;         // SRV, A, AAAA
    quint32 otherTtl = 4500;       // PTR, TXT

    static DnsName serviceType();     // _oscjson._tcp.local
    static DnsName enumerationName(); // _services._dns-sd._udp.local

    DnsRecord pointer() const;
    DnsRecord enumeration() const;
    DnsRecord service() const;
    DnsRecord text() const;
    QList<DnsRecord> addressRecords() const;
    // The "no other types" proofs of the instance and host names (RFC 6762, 6.1).
    DnsRecord instanceNsec() const;
    DnsRecord hostNsec() const;

    // Every record, the PTRs first.
    QList<DnsRecord> all() const;
    // Whether record is one of ours, by name, type and data.
    bool holds(const DnsRecord &record) const;
    bool operator==(const MdnsServedRecords &) const = default;
};
