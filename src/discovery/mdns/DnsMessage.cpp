// SPDX-License-Identifier: MIT

#include "DnsMessage.h"

#include <QHash>

#include <algorithm>

namespace {

constexpr qsizetype headerSize = 12;
constexpr qsizetype maxNameBytes = 255; // on the wire, with the length bytes
constexpr quint16 cacheFlushBit = 0x8000;

bool sameLabel(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && qstrnicmp(a.constData(), a.size(), b.constData(), b.size()) == 0;
}

class Reader
{
public:
    explicit Reader(QByteArrayView packet)
        : m_data(packet)
        , m_steps(2 * packet.size() + 256)
    {
    }

    bool u8(quint8 &value)
    {
        if (m_pos + 1 > m_data.size())
            return false;
        value = quint8(m_data[m_pos++]);
        return true;
    }
    bool u16(quint16 &value)
    {
        if (m_pos + 2 > m_data.size())
            return false;
        value = quint16(quint8(m_data[m_pos]) << 8 | quint8(m_data[m_pos + 1]));
        m_pos += 2;
        return true;
    }
    bool u32(quint32 &value)
    {
        quint16 high = 0, low = 0;
        if (!u16(high) || !u16(low))
            return false;
        value = quint32(high) << 16 | low;
        return true;
    }

    // A name at the reader's position, followed through compression
    // pointers. Each pointer must point before the label that holds it, so
    // every jump goes back and no chain can loop.
    bool name(DnsName &labels) { return nameAt(m_pos, labels, &m_pos); }

    bool nameAt(qsizetype start, DnsName &labels, qsizetype *end)
    {
        labels.clear();
        qsizetype pos = start;
        qsizetype limit = start; // a pointer must point before this
        qsizetype wireBytes = 1;
        bool jumped = false;
        for (;;) {
            // Every label and every pointer followed costs a step, and a
            // packet has two for each of its bytes (and one long name's
            // worth): compression cannot make the work of reading it grow
            // faster than its size.
            if (pos >= m_data.size() || --m_steps < 0)
                return false;
            const quint8 length = quint8(m_data[pos]);
            if ((length & 0xc0) == 0xc0) {
                if (pos + 1 >= m_data.size())
                    return false;
                const qsizetype target = (qsizetype(length & 0x3f) << 8) | quint8(m_data[pos + 1]);
                if (target >= limit)
                    return false;
                if (!jumped && end)
                    *end = pos + 2;
                jumped = true;
                limit = target;
                pos = target;
                continue;
            }
            if (length & 0xc0)
                return false; // the extended label types are not in use
            if (length == 0) {
                if (!jumped && end)
                    *end = pos + 1;
                return true;
            }
            wireBytes += 1 + length;
            if (wireBytes > maxNameBytes || pos + 1 + length > m_data.size())
                return false;
            labels.append(m_data.sliced(pos + 1, length).toByteArray());
            pos += 1 + length;
        }
    }

    qsizetype pos() const { return m_pos; }
    void seek(qsizetype pos) { m_pos = pos; }
    QByteArrayView bytes(qsizetype from, qsizetype length) const
    {
        return m_data.sliced(from, length);
    }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
    qsizetype m_steps;
};

bool readRecordData(Reader &reader, DnsRecord &record, qsizetype end)
{
    switch (record.type) {
    case DnsType::PTR:
        if (!reader.name(record.target))
            return false;
        break;
    case DnsType::SRV: {
        quint16 priority = 0, weight = 0;
        if (!reader.u16(priority) || !reader.u16(weight) || !reader.u16(record.port) ||
            !reader.name(record.target))
            return false;
        break;
    }
    case DnsType::A:
    case DnsType::AAAA:
        if (end - reader.pos() != (record.type == DnsType::A ? 4 : 16))
            return false;
        record.address = reader.bytes(reader.pos(), end - reader.pos()).toByteArray();
        reader.seek(end);
        break;
    case DnsType::TXT:
        while (reader.pos() < end) {
            quint8 length = 0;
            if (!reader.u8(length) || reader.pos() + length > end)
                return false;
            if (length > 0)
                record.strings.append(reader.bytes(reader.pos(), length).toByteArray());
            reader.seek(reader.pos() + length);
        }
        break;
    default:
        reader.seek(end);
        break;
    }
    // The data must fill its length exactly.
    return reader.pos() == end;
}

void writeName(QByteArray &out, const DnsName &name)
{
    for (const QByteArray &label : name) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
}

void writeU16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

} // namespace

bool sameDnsName(const DnsName &a, const DnsName &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!sameLabel(a.at(i), b.at(i)))
            return false;
    }
    return true;
}

DnsName dnsName(const char *dotted)
{
    DnsName name = QByteArray(dotted).split('.');
    name.removeIf([](const QByteArray &label) { return label.isEmpty(); });
    return name;
}

bool DnsRecord::sameRecord(const DnsRecord &other) const
{
    if (type != other.type || recordClass != other.recordClass || !sameDnsName(name, other.name))
        return false;
    switch (type) {
    case DnsType::PTR:
        return sameDnsName(target, other.target);
    case DnsType::SRV:
        return port == other.port && sameDnsName(target, other.target);
    case DnsType::TXT:
        return strings == other.strings;
    case DnsType::A:
    case DnsType::AAAA:
        return address == other.address;
    default:
        return true;
    }
}

std::optional<DnsMessage> parseDnsMessage(QByteArrayView packet)
{
    if (packet.size() < headerSize || packet.size() > maxDnsPacket)
        return std::nullopt;
    Reader reader(packet);
    DnsMessage message;
    quint16 counts[4] = {};
    if (!reader.u16(message.id) || !reader.u16(message.flags))
        return std::nullopt;
    for (quint16 &count : counts) {
        if (!reader.u16(count))
            return std::nullopt;
    }
    // Every question takes 5 bytes at least and every record 11: counts
    // that cannot fit are refused before anything is read.
    if (qsizetype(counts[0]) * 5 + (qsizetype(counts[1]) + counts[2] + counts[3]) * 11 >
        packet.size() - headerSize)
        return std::nullopt;

    for (quint16 i = 0; i < counts[0]; ++i) {
        DnsQuestion question;
        if (!reader.name(question.name) || !reader.u16(question.type) ||
            !reader.u16(question.questionClass))
            return std::nullopt;
        message.questions.append(std::move(question));
    }
    message.answerCount = counts[1];
    message.authorityCount = counts[2];
    const int recordCount = counts[1] + counts[2] + counts[3];
    for (int i = 0; i < recordCount; ++i) {
        DnsRecord record;
        quint16 recordClass = 0, length = 0;
        if (!reader.name(record.name) || !reader.u16(record.type) || !reader.u16(recordClass) ||
            !reader.u32(record.ttl) || !reader.u16(length))
            return std::nullopt;
        record.cacheFlush = recordClass & cacheFlushBit;
        record.recordClass = recordClass & ~cacheFlushBit;
        const qsizetype end = reader.pos() + length;
        if (end > packet.size() || !readRecordData(reader, record, end))
            return std::nullopt;
        message.records.append(std::move(record));
    }
    return message;
}

QByteArray dnsQuery(quint16 id, const QList<DnsQuestion> &questions)
{
    QByteArray out;
    writeU16(out, id);
    writeU16(out, 0); // a standard query
    writeU16(out, quint16(questions.size()));
    writeU16(out, 0);
    writeU16(out, 0);
    writeU16(out, 0);
    for (const DnsQuestion &question : questions) {
        writeName(out, question.name);
        writeU16(out, question.type);
        writeU16(out, question.questionClass);
    }
    return out;
}

namespace {

// Writes names, each suffix once: a later name that ends the same way
// points back at it.
class CompressingWriter
{
public:
    QByteArray out;

    void u16(quint16 value) { writeU16(out, value); }
    void u32(quint32 value)
    {
        writeU16(out, quint16(value >> 16));
        writeU16(out, quint16(value & 0xffff));
    }

    void name(const DnsName &labels)
    {
        for (qsizetype i = 0; i < labels.size(); ++i) {
            const QByteArray key = suffixKey(labels, i);
            if (const auto known = m_offsets.constFind(key); known != m_offsets.cend()) {
                u16(quint16(0xc000 | *known));
                return;
            }
            // A pointer holds 14 bits of offset.
            if (out.size() < 0x3fff)
                m_offsets.insert(key, quint16(out.size()));
            out.append(char(labels.at(i).size()));
            out.append(labels.at(i));
        }
        out.append('\0');
    }

    void record(const DnsRecord &record)
    {
        name(record.name);
        u16(record.type);
        u16(record.recordClass | (record.cacheFlush ? cacheFlushBit : quint16(0)));
        u32(record.ttl);
        const qsizetype lengthAt = out.size();
        u16(0);
        switch (record.type) {
        case DnsType::PTR:
            name(record.target);
            break;
        case DnsType::SRV:
            u16(0); // priority
            u16(0); // weight
            u16(record.port);
            name(record.target);
            break;
        case DnsType::TXT:
            // No strings is one empty string (RFC 6763, 6.1).
            if (record.strings.isEmpty())
                out.append('\0');
            for (const QByteArray &string : record.strings) {
                const QByteArray kept = string.left(255);
                out.append(char(kept.size()));
                out.append(kept);
            }
            break;
        case DnsType::A:
        case DnsType::AAAA:
            out.append(record.address);
            break;
        case DnsType::NSEC:
            writeNsec(record);
            break;
        default:
            break;
        }
        const qsizetype length = out.size() - lengthAt - 2;
        out[lengthAt] = char(length >> 8);
        out[lengthAt + 1] = char(length & 0xff);
    }

private:
    static QByteArray suffixKey(const DnsName &labels, qsizetype from)
    {
        QByteArray key;
        for (qsizetype i = from; i < labels.size(); ++i) {
            key.append(char(labels.at(i).size()));
            // Exact bytes: a pointer reads back as the very name written.
            key.append(labels.at(i));
        }
        return key;
    }

    // The next name is the owner itself, uncompressed (RFC 6762, 6.1), and
    // the types below 256 in one window.
    void writeNsec(const DnsRecord &record)
    {
        writeName(out, record.target);
        quint8 bitmap[32] = {};
        int length = 0;
        for (const quint16 type : record.nsecTypes) {
            if (type >= 256)
                continue;
            bitmap[type / 8] |= quint8(0x80 >> (type % 8));
            length = std::max(length, type / 8 + 1);
        }
        out.append('\0');
        out.append(char(length));
        out.append(reinterpret_cast<const char *>(bitmap), length);
    }

    QHash<QByteArray, quint16> m_offsets;
};

} // namespace

QByteArray writeDnsMessage(const DnsOutgoing &message)
{
    CompressingWriter writer;
    writer.u16(message.id);
    writer.u16(message.flags);
    writer.u16(quint16(message.questions.size()));
    writer.u16(quint16(message.answers.size()));
    writer.u16(quint16(message.authority.size()));
    writer.u16(quint16(message.additional.size()));
    for (const DnsQuestion &question : message.questions) {
        writer.name(question.name);
        writer.u16(question.type);
        writer.u16(question.questionClass);
    }
    for (const QList<DnsRecord> *section :
         {&message.answers, &message.authority, &message.additional}) {
        for (const DnsRecord &record : *section)
            writer.record(record);
    }
    return writer.out;
}
