// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// A domain name as its labels, the bytes as they travel. A label may hold
// any byte, dots included, so names are never kept as dotted text.
using DnsName = QList<QByteArray>;

// Names compare without regard to ASCII case, as DNS names do.
bool sameDnsName(const DnsName &a, const DnsName &b);
DnsName dnsName(const char *dotted);

namespace DnsType {
constexpr quint16 A = 1;
constexpr quint16 PTR = 12;
constexpr quint16 TXT = 16;
constexpr quint16 AAAA = 28;
constexpr quint16 SRV = 33;
constexpr quint16 NSEC = 47;
constexpr quint16 ANY = 255;
} // namespace DnsType
constexpr quint16 dnsClassIn = 1;

struct DnsQuestion
{
    DnsName name;
    quint16 type = 0;
    quint16 questionClass = dnsClassIn; // as it travels, with the unicast-response bit

    // QU: the asker wants its answer by unicast (RFC 6762, 5.4).
    bool wantsUnicast() const { return questionClass & 0x8000; }
    quint16 classOnly() const { return questionClass & 0x7fff; }
};

struct DnsRecord
{
    DnsName name;
    quint16 type = 0;
    quint16 recordClass = dnsClassIn; // without the cache-flush bit
    bool cacheFlush = false;
    quint32 ttl = 0;
    // Decoded for the types a browse reads; empty for the others.
    DnsName target;            // PTR: the instance; SRV: the host
    quint16 port = 0;          // SRV
    QList<QByteArray> strings; // TXT
    QByteArray address;        // A, AAAA: the 4 or 16 bytes as they travel
    QList<quint16> nsecTypes;  // NSEC, written only: the types the name has

    // Same record: the same name, type, class and data; the TTL aside.
    bool sameRecord(const DnsRecord &other) const;
};

struct DnsMessage
{
    quint16 id = 0;
    quint16 flags = 0;
    QList<DnsQuestion> questions;
    QList<DnsRecord> records;   // answers, authority and additional, in order
    quint16 answerCount = 0;    // the first so many records are answers,
    quint16 authorityCount = 0; // the next so many the authority section

    QList<DnsRecord> answers() const { return records.mid(0, answerCount); }
    QList<DnsRecord> authority() const { return records.mid(answerCount, authorityCount); }

    bool isResponse() const { return flags & 0x8000; }
};

// Multicast DNS packets are at most this long (RFC 6762, 17); longer ones
// are not read.
constexpr qsizetype maxDnsPacket = 9000;

// Reads one packet. Anything malformed (a count past the end, a compression
// pointer that does not point back, a name over 255 bytes, data that does
// not fit its record) gives nothing: the whole packet is dropped. So does a
// packet whose names, followed through their pointers, come to more than
// two labels and pointers for each of its bytes: its work stays in
// proportion to its size.
std::optional<DnsMessage> parseDnsMessage(QByteArrayView packet);

// A query with the given questions, without compression.
QByteArray dnsQuery(quint16 id, const QList<DnsQuestion> &questions);

// A message to send, its records by section.
struct DnsOutgoing
{
    quint16 id = 0;
    quint16 flags = 0;
    QList<DnsQuestion> questions;
    QList<DnsRecord> answers;
    QList<DnsRecord> authority;
    QList<DnsRecord> additional;
};

// Flags of an authoritative response (RFC 6762, 18).
constexpr quint16 dnsResponseFlags = 0x8400;

// Writes the message with its names compressed (RFC 1035, 4.1.4), in owner
// names and in the PTR and SRV targets; the data of PTR, SRV, TXT, A, AAAA
// and NSEC records from their decoded fields.
QByteArray writeDnsMessage(const DnsOutgoing &message);
