// SPDX-License-Identifier: MIT

// libFuzzer target: a packet from the mDNS link through the DNS reader and,
// when read, its records into a small record cache on a clock that steps as
// the input says. The first two bytes give the step in milliseconds, the
// third which records' names are held; the packet follows. Whatever the
// bytes, nothing may crash or loop, every name read keeps to DNS's bounds,
// the cache keeps to its capacity, and a query of the questions read reads
// back the same.

#include "discovery/mdns/DnsMessage.h"
#include "discovery/mdns/MdnsRecordCache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr qsizetype capacity = 8;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

void checkName(const DnsName &name)
{
    qsizetype wireBytes = 1;
    for (const QByteArray &label : name) {
        check(!label.isEmpty() && label.size() <= 63);
        wireBytes += 1 + label.size();
    }
    check(wireBytes <= 255);
}

bool sameQuestions(const QList<DnsQuestion> &read, const QList<DnsQuestion> &written)
{
    if (read.size() != written.size())
        return false;
    for (qsizetype i = 0; i < read.size(); ++i) {
        if (read[i].name != written[i].name || read[i].type != written[i].type ||
            read[i].questionClass != written[i].questionClass)
            return false;
    }
    return true;
}

void checkQueryReadsBack(const QList<DnsQuestion> &questions)
{
    const auto readsBack = [](const QList<DnsQuestion> &asked) {
        const std::optional<DnsMessage> query = parseDnsMessage(dnsQuery(0x5ced, asked));
        return query && query->id == 0x5ced && !query->isResponse() && query->records.isEmpty() &&
               sameQuestions(query->questions, asked);
    };
    for (const DnsQuestion &question : questions)
        check(readsBack({question}));
    // Written without compression, many questions may not fit one packet.
    if (dnsQuery(0, questions).size() <= maxDnsPacket)
        check(readsBack(questions));
}

// Written again by the responder's writer, with its names compressed, the
// packet reads back as the same records in the same sections.
void checkMessageReadsBack(const DnsMessage &message)
{
    DnsOutgoing outgoing;
    outgoing.id = message.id;
    outgoing.flags = message.flags;
    outgoing.questions = message.questions;
    const qsizetype answers = message.answerCount;
    const qsizetype authority = message.authorityCount;
    outgoing.answers = message.records.mid(0, answers);
    outgoing.authority = message.records.mid(answers, authority);
    outgoing.additional = message.records.mid(answers + authority);
    const QByteArray written = writeDnsMessage(outgoing);
    if (written.size() > maxDnsPacket)
        return;
    const std::optional<DnsMessage> read = parseDnsMessage(written);
    check(read && read->id == message.id && read->flags == message.flags);
    check(read->answerCount == message.answerCount &&
          read->authorityCount == message.authorityCount);
    check(sameQuestions(read->questions, message.questions));
    check(read->records.size() == message.records.size());
    for (qsizetype i = 0; i < message.records.size(); ++i) {
        const DnsRecord &a = read->records[i];
        const DnsRecord &b = message.records[i];
        check(a.sameRecord(b) && a.ttl == b.ttl && a.cacheFlush == b.cacheFlush);
    }
}

// After an expiry at `now`, whatever is left ends later, or is held.
void checkExpiry(MdnsRecordCache &cache, qint64 now)
{
    cache.expire(now);
    const std::optional<qint64> next = cache.nextExpiry();
    check(!next || *next > now);
    check(cache.size() <= capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    const qint64 step = qint64(data[0]) << 8 | data[1];
    const quint8 heldRecords = data[2];
    const std::optional<DnsMessage> message = parseDnsMessage(
        QByteArrayView(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3)));
    if (!message)
        return 0;

    for (const DnsQuestion &question : message->questions)
        checkName(question.name);
    for (const DnsRecord &record : message->records) {
        checkName(record.name);
        checkName(record.target);
        check(!(record.recordClass & 0x8000)); // the cache-flush bit is split off
    }
    checkQueryReadsBack(message->questions);
    checkMessageReadsBack(*message);

    MdnsRecordCache cache(capacity);
    bool anyHeld = false;
    qint64 now = 0;
    for (qsizetype i = 0; i < message->records.size(); ++i) {
        const DnsRecord &record = message->records[i];
        if (i < 8 && heldRecords & (1 << i)) {
            cache.hold(record.type == DnsType::PTR ? record.target : record.name, true);
            anyHeld = true;
        }
        now += step;
        cache.add(record, now);
        check(cache.size() <= capacity);
        // With nothing held there is always room for what was just heard.
        if (!anyHeld && record.ttl > 0) {
            const QList<DnsRecord> found = cache.records(record.name, record.type);
            check(std::any_of(found.begin(), found.end(),
                              [&](const DnsRecord &r) { return r.sameRecord(record); }));
        }
        if (i % 2 == 1)
            checkExpiry(cache, now);
    }
    qsizetype listed = 0;
    for (const quint16 type : {DnsType::A, DnsType::PTR, DnsType::TXT, DnsType::SRV})
        listed += cache.recordsOfType(type).size();
    check(listed <= cache.size());
    checkExpiry(cache, now);
    // A goodbye's second and the longest TTL later, only held records are left.
    checkExpiry(cache, now + 1000);
    checkExpiry(cache, now + 0xffffffffLL * 1000);
    for (const DnsRecord &record : message->records) {
        const DnsName &owner = record.type == DnsType::PTR ? record.target : record.name;
        cache.hold(owner, false);
    }
    checkExpiry(cache, now + 0xffffffffLL * 1000);
    check(cache.size() == 0);
    return 0;
}
