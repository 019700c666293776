// SPDX-License-Identifier: MIT

#include "discovery/mdns/DnsMessage.h"

#include <QTest>

#include <functional>

// Packets as responders and queriers on the link write them, and packets that
// no sound one writes: each hostile packet is dropped whole, and the same
// packet with its one fault mended is read, so that it is that fault which
// is refused.
class DnsMessageTest : public QObject
{
    Q_OBJECT
private slots:
    void readsWellFormedPackets_data();
    void readsWellFormedPackets();
    void dropsHostilePackets_data();
    void dropsHostilePackets();
    void queryReadsBackAsWritten_data();
    void queryReadsBackAsWritten();
    void queryIsWrittenByteForByte_data();
    void queryIsWrittenByteForByte();
    void namesCompareWithoutAsciiCase_data();
    void namesCompareWithoutAsciiCase();
    void responseReadsBackAsWritten();
    void responseIsWrittenByteForByte_data();
    void responseIsWrittenByteForByte();
};

namespace {

// A packet written byte by byte: names, compression pointers and record
// lengths go where the caller puts them, right or wrong.
class Packet
{
public:
    Packet(quint16 id, quint16 flags, quint16 questions, quint16 answers, quint16 authority = 0,
           quint16 additional = 0)
    {
        u16(id).u16(flags).u16(questions).u16(answers).u16(authority).u16(additional);
    }

    qsizetype pos() const { return m_bytes.size(); }
    QByteArray bytes() const { return m_bytes; }

    Packet &u8(quint8 value)
    {
        m_bytes.append(char(value));
        return *this;
    }
    Packet &u16(quint16 value) { return u8(quint8(value >> 8)).u8(quint8(value)); }
    Packet &u32(quint32 value) { return u16(quint16(value >> 16)).u16(quint16(value)); }
    Packet &raw(const QByteArray &bytes)
    {
        m_bytes.append(bytes);
        return *this;
    }
    Packet &label(const QByteArray &label) { return u8(quint8(label.size())).raw(label); }
    // The labels of a dotted name, without the zero byte that ends a name.
    Packet &labels(const QByteArray &dotted)
    {
        for (const QByteArray &one : dnsName(dotted.constData()))
            label(one);
        return *this;
    }
    Packet &name(const QByteArray &dotted) { return labels(dotted).u8(0); }
    Packet &pointer(qsizetype offset) { return u16(quint16(0xc000 | offset)); }
    // Points the pointer written at `at` somewhere else.
    Packet &repoint(qsizetype at, qsizetype offset)
    {
        m_bytes[at] = char(0xc0 | offset >> 8);
        m_bytes[at + 1] = char(offset);
        return *this;
    }
    Packet &question(quint16 type, quint16 questionClass = dnsClassIn)
    {
        return u16(type).u16(questionClass);
    }
    // A record's fields after its name; its data follows, up to done().
    Packet &record(quint16 type, quint32 ttl, quint16 recordClass = dnsClassIn)
    {
        u16(type).u16(recordClass).u32(ttl);
        m_lengthAt = pos();
        return u16(0);
    }
    // Ends the record's data: its length is what was written, give or take.
    Packet &done(int wrongBy = 0)
    {
        const quint16 length = quint16(pos() - m_lengthAt - 2 + wrongBy);
        m_bytes[m_lengthAt] = char(length >> 8);
        m_bytes[m_lengthAt + 1] = char(length);
        return *this;
    }

private:
    QByteArray m_bytes;
    qsizetype m_lengthAt = -1;
};

constexpr quint16 response = 0x8400; // an authoritative answer
constexpr quint16 flushClass = 0x8001;
constexpr quint16 unicastResponseClass = 0x8001; // a question's top bit: answer to my port
constexpr quint16 opaqueType = 0xff00;           // a private type, not decoded
const QByteArray address = QByteArray::fromHex("c0000205");

// A dotted name of labels of these sizes, each of one letter repeated.
QByteArray longName(const QList<int> &sizes)
{
    QByteArrayList labels;
    for (int i = 0; i < sizes.size(); ++i)
        labels.append(QByteArray(sizes[i], char('a' + i)));
    return labels.join('.');
}

QByteArray text(const DnsName &name)
{
    QByteArrayList labels;
    for (QByteArray label : name)
        labels.append(label.replace('\\', "\\\\").replace('.', "\\."));
    return labels.join('.');
}

QByteArray typeText(quint16 type)
{
    switch (type) {
    case DnsType::A:
        return "A";
    case DnsType::PTR:
        return "PTR";
    case DnsType::TXT:
        return "TXT";
    case DnsType::SRV:
        return "SRV";
    case DnsType::ANY:
        return "ANY";
    default:
        return "TYPE" + QByteArray::number(type);
    }
}

// One line a question or record, names escaped as in zone files (a dot in a
// label as "\."), every decoded field that is set, whatever the type.
QByteArrayList described(const DnsMessage &message)
{
    QByteArrayList lines{"id " + QByteArray::number(message.id) + " flags " +
                         QByteArray::number(message.flags, 16)};
    for (const DnsQuestion &q : message.questions)
        lines.append("question " + text(q.name) + ' ' + typeText(q.type) + " class " +
                     QByteArray::number(q.questionClass));
    for (const DnsRecord &r : message.records) {
        QByteArray line = typeText(r.type) + ' ' + text(r.name) + " ttl " +
                          QByteArray::number(r.ttl) + " class " + QByteArray::number(r.recordClass);
        if (r.cacheFlush)
            line += " flush";
        if (!r.target.isEmpty())
            line += " -> " + text(r.target);
        if (r.port != 0)
            line += " port " + QByteArray::number(r.port);
        for (const QByteArray &string : r.strings)
            line += " [" + string + ']';
        lines.append(line);
    }
    return lines;
}

// A response whose one record of a private type pads it to `size` bytes.
QByteArray paddedTo(qsizetype size)
{
    Packet p(0, response, 0, 1);
    p.name("pad.local").record(opaqueType, 120);
    return p.raw(QByteArray(size - p.pos(), 'x')).done().bytes();
}

} // namespace

void DnsMessageTest::readsWellFormedPackets_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArrayList>("expected");

    {
        // As a responder announces: every name after the first points back
        // into an earlier one, the SRV's own name at the PTR's target.
        Packet p(0, response, 0, 1, 0, 3);
        const qsizetype service = p.pos();
        p.labels("_oscjson._tcp");
        const qsizetype local = p.pos();
        p.name("local").record(DnsType::PTR, 4500);
        const qsizetype instance = p.pos();
        p.label("VRChat-Client-4A2B1C").pointer(service).done();
        p.pointer(instance).record(DnsType::SRV, 120, flushClass).u16(0).u16(0).u16(9001);
        const qsizetype host = p.pos();
        p.label("DESKTOP-1").pointer(local).done();
        p.pointer(instance).record(DnsType::TXT, 4500, flushClass).label("txtvers=1").done();
        p.pointer(host).record(DnsType::A, 120, flushClass).raw(address).done();
        QTest::newRow("announcement, compressed as responders write it")
            << p.bytes()
            << QByteArrayList{
                   "id 0 flags 8400",
                   "PTR _oscjson._tcp.local ttl 4500 class 1 -> "
                   "VRChat-Client-4A2B1C._oscjson._tcp.local",
                   "SRV VRChat-Client-4A2B1C._oscjson._tcp.local ttl 120 class 1 flush -> "
                   "DESKTOP-1.local port 9001",
                   "TXT VRChat-Client-4A2B1C._oscjson._tcp.local ttl 4500 class 1 flush "
                   "[txtvers=1]",
                   "A DESKTOP-1.local ttl 120 class 1 flush"};
    }
    {
        // The answer to a query from a port other than 5353 echoes the
        // question, and its records point at it.
        Packet p(0x1234, response, 1, 1);
        p.name("_oscjson._tcp.local").question(DnsType::PTR);
        p.pointer(12).record(DnsType::PTR, 10).label("Game").pointer(12).done();
        QTest::newRow("legacy unicast answer")
            << p.bytes()
            << QByteArrayList{"id 4660 flags 8400", "question _oscjson._tcp.local PTR class 1",
                              "PTR _oscjson._tcp.local ttl 10 class 1 -> Game._oscjson._tcp.local"};
    }
    {
        Packet p(0, 0, 2, 1);
        p.name("_oscjson._tcp.local").question(DnsType::PTR, unicastResponseClass);
        p.label("Game").pointer(12).question(DnsType::SRV);
        p.pointer(12).record(DnsType::PTR, 4000).label("Other").pointer(12).done();
        QTest::newRow("query: unicast-response bit, compressed question, known answer")
            << p.bytes()
            << QByteArrayList{
                   "id 0 flags 0", "question _oscjson._tcp.local PTR class 32769",
                   "question Game._oscjson._tcp.local SRV class 1",
                   "PTR _oscjson._tcp.local ttl 4000 class 1 -> Other._oscjson._tcp.local"};
    }
    {
        // A probe: the records it would claim are in the authority section.
        Packet p(0, 0, 1, 0, 1, 0);
        p.labels("Game._oscjson._tcp");
        const qsizetype local = p.pos();
        p.name("local").question(DnsType::ANY, unicastResponseClass);
        p.pointer(12).record(DnsType::SRV, 120).u16(0).u16(0).u16(9001).label("pc").pointer(local);
        p.done();
        QTest::newRow("probe with a record in the authority section")
            << p.bytes()
            << QByteArrayList{"id 0 flags 0", "question Game._oscjson._tcp.local ANY class 32769",
                              "SRV Game._oscjson._tcp.local ttl 120 class 1 -> pc.local port 9001"};
    }
    {
        Packet p(0, response, 0, 2);
        const qsizetype service = p.pos();
        p.name("_OSCJSON._TCP.LOCAL").record(DnsType::PTR, 120);
        const qsizetype instance = p.pos();
        p.label("VRChat-Client-AB").pointer(service).done();
        p.pointer(instance).record(DnsType::SRV, 120).u16(0).u16(0).u16(9000).name("Pc.Local");
        p.done();
        QTest::newRow("names keep the case they are written in")
            << p.bytes()
            << QByteArrayList{"id 0 flags 8400",
                              "PTR _OSCJSON._TCP.LOCAL ttl 120 class 1 -> "
                              "VRChat-Client-AB._OSCJSON._TCP.LOCAL",
                              "SRV VRChat-Client-AB._OSCJSON._TCP.LOCAL ttl 120 class 1 -> "
                              "Pc.Local port 9000"};
    }
    {
        Packet p(0, response, 0, 1);
        p.name("_oscjson._tcp.local").record(DnsType::PTR, 120);
        p.label("My Game. Lobby\\1").pointer(12).done();
        QTest::newRow("a label holding a dot, a space and a backslash")
            << p.bytes()
            << QByteArrayList{"id 0 flags 8400", "PTR _oscjson._tcp.local ttl 120 class 1 -> "
                                                 "My Game\\. Lobby\\\\1._oscjson._tcp.local"};
    }
    {
        // An empty string is no key; a TXT of one empty string is how
        // DNS-SD writes an instance without keys.
        Packet p(0, response, 0, 2);
        p.name("Game._oscjson._tcp.local").record(DnsType::TXT, 4500);
        p.u8(0).label("flag").label("key=").u8(0).label("a=b").done();
        p.pointer(12).record(DnsType::TXT, 4500).u8(0).done();
        QTest::newRow("TXT strings: empty, a key alone, a key with an empty value")
            << p.bytes()
            << QByteArrayList{"id 0 flags 8400",
                              "TXT Game._oscjson._tcp.local ttl 4500 class 1 [flag] [key=] [a=b]",
                              "TXT Game._oscjson._tcp.local ttl 4500 class 1"};
    }
    {
        // NSEC as responders send it (its data holds a compressed name) and
        // AAAA are skipped by their length; the SRV after them is read.
        Packet p(0, response, 0, 3);
        p.name("Game._oscjson._tcp.local").record(47, 120, flushClass);
        p.pointer(12).raw(QByteArray::fromHex("000540000008")).done();
        const qsizetype host = p.pos();
        p.name("pc.local").record(28, 120).raw(QByteArray(16, '\x01')).done();
        p.pointer(12).record(DnsType::SRV, 120).u16(0).u16(0).u16(9001).pointer(host).done();
        QTest::newRow("types not decoded are skipped, the records after them read")
            << p.bytes()
            << QByteArrayList{"id 0 flags 8400",
                              "TYPE47 Game._oscjson._tcp.local ttl 120 class 1 flush",
                              "TYPE28 pc.local ttl 120 class 1",
                              "SRV Game._oscjson._tcp.local ttl 120 class 1 -> pc.local port 9001"};
    }
    {
        const QByteArray name = longName({63, 63, 63, 61}); // 255 bytes on the wire
        Packet p(0, 0, 1, 0);
        p.name(name).question(DnsType::PTR);
        QTest::newRow("a name of 255 bytes")
            << p.bytes() << QByteArrayList{"id 0 flags 0", "question " + name + " PTR class 1"};
    }
    QTest::newRow("a packet of 9000 bytes")
        << paddedTo(maxDnsPacket)
        << QByteArrayList{"id 0 flags 8400", "TYPE65280 pad.local ttl 120 class 1"};
}

void DnsMessageTest::readsWellFormedPackets()
{
    QFETCH(QByteArray, packet);
    QFETCH(QByteArrayList, expected);
    const std::optional<DnsMessage> message = parseDnsMessage(packet);
    QVERIFY(message);
    QCOMPARE(described(*message), expected);
}

void DnsMessageTest::dropsHostilePackets_data()
{
    QTest::addColumn<QByteArray>("hostile");
    QTest::addColumn<QByteArray>("mended");

    const auto row = [](const QByteArray &name, const std::function<QByteArray(bool)> &build) {
        QTest::newRow(name.constData()) << build(true) << build(false);
    };

    row("compression pointer to itself", [](bool hostile) {
        Packet p(0, 0, 2, 0);
        p.name("_oscjson._tcp.local").question(DnsType::PTR);
        return p.pointer(hostile ? p.pos() : 12).question(DnsType::PTR).bytes();
    });
    row("pointer after a label back to that label", [](bool hostile) {
        Packet p(0, 0, 2, 0);
        p.name("_oscjson._tcp.local").question(DnsType::PTR);
        const qsizetype name = p.pos();
        return p.label("Game").pointer(hostile ? name : 12).question(DnsType::SRV).bytes();
    });
    row("pointer into a label of its own name", [](bool hostile) {
        // It lands on the zero byte inside the label: a name that ends, but
        // only by pointing at itself.
        Packet p(0, 0, 2, 0);
        p.name("_oscjson._tcp.local").question(DnsType::PTR);
        const qsizetype name = p.pos();
        p.label(QByteArray("x\0y", 3)).pointer(hostile ? name + 2 : 12);
        return p.question(DnsType::SRV).bytes();
    });
    row("pointer into a label of the name it was reached through", [](bool hostile) {
        Packet p(0, response, 0, 2);
        p.name("_oscjson._tcp.local").record(opaqueType, 120);
        const qsizetype name = p.pos();
        p.label(QByteArray("x\0y", 3)).pointer(hostile ? name + 2 : 12).done();
        return p.pointer(12).record(DnsType::PTR, 120).pointer(name).done().bytes();
    });
    row("two pointers pointing at each other", [](bool hostile) {
        // The first sits in data that is skipped, so that it is only met
        // through the second.
        Packet p(0, response, 0, 2);
        p.name("_oscjson._tcp.local").record(opaqueType, 120);
        const qsizetype first = p.pos();
        p.pointer(0).done();
        p.pointer(12).record(DnsType::PTR, 120);
        const qsizetype second = p.pos();
        p.pointer(first).done();
        return p.repoint(first, hostile ? second : 12).bytes();
    });
    row("pointer forward", [](bool hostile) {
        Packet p(0, 0, 2, 0);
        if (!hostile)
            return p.name("_oscjson._tcp.local")
                .question(DnsType::PTR)
                .pointer(12)
                .question(DnsType::SRV)
                .bytes();
        p.pointer(0).question(DnsType::SRV);
        const qsizetype later = p.pos();
        return p.name("_oscjson._tcp.local").question(DnsType::PTR).repoint(12, later).bytes();
    });
    row("pointer to the end of the packet", [](bool hostile) {
        Packet p(0, response, 0, 1);
        p.name("_oscjson._tcp.local").record(DnsType::PTR, 120);
        const qsizetype at = p.pos();
        p.pointer(12).done();
        return p.repoint(at, hostile ? p.pos() : 12).bytes();
    });
    row("pointer past the end of the packet", [](bool hostile) {
        Packet p(0, 0, 2, 0);
        p.name("_oscjson._tcp.local").question(DnsType::PTR);
        return p.pointer(hostile ? 0x3fff : 12).question(DnsType::SRV).bytes();
    });
    row("pointer into the header that points forward to labels", [](bool hostile) {
        // The id's bytes read as a pointer to the record's name after them;
        // mended, they read as the label "a", ended by the flags' zero.
        Packet p(hostile ? 0xc000 | 18 : 0x0161, 0, 1, 1);
        p.pointer(0).question(DnsType::PTR);
        return p.name("_oscjson._tcp.local").record(opaqueType, 120).done().bytes();
    });
    row("pointer cut off by the end of the packet", [](bool hostile) {
        Packet p(0, response, 0, 1);
        p.name("_oscjson._tcp.local").record(DnsType::PTR, 120);
        return (hostile ? p.u8(0xc0) : p.pointer(12)).done().bytes();
    });
    row("label running past the end of the packet", [](bool hostile) {
        Packet p(0, response, 0, 1);
        p.name("_oscjson._tcp.local").record(DnsType::PTR, 120);
        return (hostile ? p.u8(10).raw("Game") : p.label("Game").pointer(12)).done().bytes();
    });
    row("name of 256 bytes in four labels", [](bool hostile) {
        Packet p(0, 0, 1, 0);
        return p.name(longName({63, 63, 63, hostile ? 62 : 61})).question(DnsType::PTR).bytes();
    });
    row("name of 257 bytes in 128 one-byte labels", [](bool hostile) {
        Packet p(0, 0, 1, 0);
        return p.name(longName(QList<int>(hostile ? 128 : 127, 1))).question(DnsType::PTR).bytes();
    });
    row("name of 256 bytes through a pointer", [](bool hostile) {
        Packet p(0, 0, 2, 0);
        p.name(longName({63, 63, 63, 59})).question(DnsType::PTR); // 253 bytes
        return p.label(hostile ? "ab" : "a").pointer(12).question(DnsType::PTR).bytes();
    });
    for (const quint8 extended : {0x40, 0x80}) {
        // As many bytes follow as the length byte would count.
        row("extended label type 0x" + QByteArray::number(extended, 16), [=](bool hostile) {
            Packet p(0, 0, 1, 0);
            p.u8(hostile ? extended : 63).raw(QByteArray(hostile ? extended : 63, 'a')).u8(0);
            return p.question(DnsType::A).bytes();
        });
    }
    row("header cut short",
        [](bool hostile) { return Packet(0, 0, 0, 0).bytes().first(hostile ? 11 : 12); });
    row("question count past the last question", [](bool hostile) {
        Packet p(0, 0, hostile ? 2 : 1, 0);
        return p.name("_oscjson._tcp.local").question(DnsType::PTR).bytes();
    });
    row("question count that the packet cannot hold", [](bool hostile) {
        Packet p(0, 0, hostile ? 1000 : 1, 0);
        return p.name("_oscjson._tcp.local").question(DnsType::PTR).bytes();
    });
    row("answer count 65535 in a short packet", [](bool hostile) {
        Packet p(0, response, 0, hostile ? 65535 : 1);
        p.name("_oscjson._tcp.local").record(DnsType::PTR, 120);
        return p.label("Game").pointer(12).done().bytes();
    });
    row("record cut inside its fixed fields", [](bool hostile) {
        Packet p(0, response, 0, 1);
        return p.name("_oscjson._tcp.local")
            .record(opaqueType, 120)
            .done()
            .bytes()
            .chopped(hostile ? 4 : 0);
    });
    row("record length past the end of the packet", [](bool hostile) {
        Packet p(0, response, 0, 1);
        p.name("pc.local").record(DnsType::A, 120).raw(address);
        return p.done(hostile ? 1 : 0).bytes();
    });
    for (const quint16 type : {DnsType::PTR, DnsType::SRV}) {
        for (const int wrongBy : {-1, 1}) {
            const QByteArray name = typeText(type) + " length one byte " +
                                    (wrongBy < 0 ? "short of" : "past") + " its data";
            row(name, [=](bool hostile) {
                // A record follows, so that the bytes past the length are there.
                Packet p(0, response, 0, 2);
                p.name("Game._oscjson._tcp.local").record(type, 120);
                if (type == DnsType::SRV)
                    p.u16(0).u16(0).u16(9001);
                p.name("pc.local").done(hostile ? wrongBy : 0);
                return p.pointer(12).record(DnsType::A, 120).raw(address).done().bytes();
            });
        }
    }
    row("SRV length that cuts its port", [](bool hostile) {
        Packet p(0, response, 0, 2);
        p.name("Game._oscjson._tcp.local").record(DnsType::SRV, 120).u16(0).u16(0).u16(9001);
        p.name("pc.local").done(hostile ? -11 : 0); // 5 bytes: half of the port
        return p.pointer(12).record(DnsType::A, 120).raw(address).done().bytes();
    });
    row("TXT string running past the record's length", [](bool hostile) {
        Packet p(0, response, 0, 2);
        p.name("Game._oscjson._tcp.local").record(DnsType::TXT, 4500);
        p.label("a=1").u8(hostile ? 9 : 3).raw("b=2").done();
        return p.pointer(12).record(DnsType::A, 120).raw(address).done().bytes();
    });
    row("TXT string running past the end of the packet", [](bool hostile) {
        Packet p(0, response, 0, 1);
        p.name("Game._oscjson._tcp.local").record(DnsType::TXT, 4500);
        return p.label("a=1").u8(hostile ? 9 : 3).raw("b=2").done().bytes();
    });
    row("names that point at a name of 127 labels, more labels than the packet has bytes",
        [](bool hostile) {
            // Every record's name is a pointer of two bytes that reads 127
            // labels: the work grows much faster than the packet.
            const int records = hostile ? 400 : 2;
            Packet p(0, response, 0, quint16(records + 1));
            const qsizetype name = p.pos();
            p.name(longName(QList<int>(127, 1))).record(DnsType::A, 120).raw(address).done();
            for (int i = 0; i < records; ++i)
                p.pointer(name).record(DnsType::A, 120).raw(address).done();
            return p.bytes();
        });
    row("a chain of pointers, each to the one before", [](bool hostile) {
        // Each name is one label and a pointer to the name before: the last
        // ones read the whole chain.
        const int links = hostile ? 300 : 20;
        Packet p(0, response, 0, quint16(links + 1));
        qsizetype previous = p.pos();
        p.name("a").record(DnsType::A, 120).raw(address).done();
        for (int i = 0; i < links; ++i) {
            const qsizetype here = p.pos();
            p.label("b").pointer(previous).record(DnsType::A, 120).raw(address).done();
            previous = here;
        }
        return p.bytes();
    });
    row("packet of 9001 bytes",
        [](bool hostile) { return paddedTo(maxDnsPacket + (hostile ? 1 : 0)); });
}

void DnsMessageTest::dropsHostilePackets()
{
    QFETCH(QByteArray, hostile);
    QFETCH(QByteArray, mended);
    QVERIFY(!parseDnsMessage(hostile));
    QVERIFY(parseDnsMessage(mended));
}

void DnsMessageTest::queryReadsBackAsWritten_data()
{
    QTest::addColumn<QList<DnsQuestion>>("questions");

    QTest::newRow("one PTR question")
        << QList<DnsQuestion>{{dnsName("_oscjson._tcp.local"), DnsType::PTR}};
    QTest::newRow("several types, a unicast-response bit") << QList<DnsQuestion>{
        {dnsName("_oscjson._tcp.local"), DnsType::PTR},
        {dnsName("Game._oscjson._tcp.local"), DnsType::SRV, unicastResponseClass},
        {dnsName("Game._oscjson._tcp.local"), DnsType::TXT},
        {dnsName("pc.local"), DnsType::ANY}};
    QTest::newRow("labels holding dots and capitals, a 255-byte name")
        << QList<DnsQuestion>{{DnsName{"My.Game", "_oscjson", "_tcp", "local"}, DnsType::SRV},
                              {dnsName(longName({63, 63, 63, 61}).constData()), DnsType::PTR}};
    QTest::newRow("no question") << QList<DnsQuestion>{};
}

void DnsMessageTest::queryReadsBackAsWritten()
{
    QFETCH(QList<DnsQuestion>, questions);
    const std::optional<DnsMessage> message = parseDnsMessage(dnsQuery(0xbeef, questions));
    QVERIFY(message);
    QCOMPARE(message->id, quint16(0xbeef));
    QCOMPARE(message->flags, quint16(0));
    QVERIFY(message->records.isEmpty());
    QCOMPARE(message->questions.size(), questions.size());
    for (qsizetype i = 0; i < questions.size(); ++i) {
        QCOMPARE(message->questions[i].name, questions[i].name);
        QCOMPARE(message->questions[i].type, questions[i].type);
        QCOMPARE(message->questions[i].questionClass, questions[i].questionClass);
    }
}

// The writer against bytes spelled out by hand from RFC 1035 (4.1.1 the
// header, 4.1.2 a question, 3.1 names as length-prefixed labels) and RFC
// 6762 (5.4: the top bit of the class asks for a unicast answer; 18.1: a
// query's id may be any value), not read back with this module's reader.
void DnsMessageTest::queryIsWrittenByteForByte_data()
{
    QTest::addColumn<quint16>("id");
    QTest::addColumn<QList<DnsQuestion>>("questions");
    QTest::addColumn<QByteArray>("bytes");

    // Header: id, flags 0 (a standard query), QDCOUNT, then ANCOUNT,
    // NSCOUNT and ARCOUNT all 0.
    QTest::newRow("one PTR question")
        << quint16(0x1234) << QList<DnsQuestion>{{dnsName("_oscjson._tcp.local"), DnsType::PTR}}
        << QByteArray::fromHex(
               "1234 0000 0001 0000 0000 0000"
               "08 5f6f73636a736f6e 04 5f746370 05 6c6f63616c 00" // _oscjson._tcp.local
               "000c 0001");                                      // PTR, IN
    QTest::newRow("SRV and TXT of an instance with a dot, a unicast answer asked")
        << quint16(0xbeef)
        << QList<DnsQuestion>{{DnsName{"My.Game", "_oscjson", "_tcp", "local"}, DnsType::SRV,
                               0x8001},
                              {DnsName{"My.Game", "_oscjson", "_tcp", "local"}, DnsType::TXT}}
        << QByteArray::fromHex("beef 0000 0002 0000 0000 0000"
                               // "My.Game" is one label of 7 bytes; no compression.
                               "07 4d792e47616d65 08 5f6f73636a736f6e 04 5f746370 05 6c6f63616c 00"
                               "0021 8001" // SRV, IN with the unicast-response bit
                               "07 4d792e47616d65 08 5f6f73636a736f6e 04 5f746370 05 6c6f63616c 00"
                               "0010 0001"); // TXT, IN
    QTest::newRow("the root name, ANY")
        << quint16(0) << QList<DnsQuestion>{{DnsName{}, DnsType::ANY}}
        << QByteArray::fromHex("0000 0000 0001 0000 0000 0000"
                               "00"
                               "00ff 0001");
    QTest::newRow("no question") << quint16(0xffff) << QList<DnsQuestion>{}
                                 << QByteArray::fromHex("ffff 0000 0000 0000 0000 0000");
}

void DnsMessageTest::queryIsWrittenByteForByte()
{
    QFETCH(quint16, id);
    QFETCH(QList<DnsQuestion>, questions);
    QFETCH(QByteArray, bytes);
    QCOMPARE(dnsQuery(id, questions).toHex(' '), bytes.toHex(' '));
}

void DnsMessageTest::namesCompareWithoutAsciiCase_data()
{
    QTest::addColumn<DnsName>("a");
    QTest::addColumn<DnsName>("b");
    QTest::addColumn<bool>("same");

    QTest::newRow("ASCII letters of either case")
        << dnsName("VRChat-Client-4A2B1C._oscjson._tcp.local")
        << dnsName("vrchat-client-4a2b1c._OSCJSON._TCP.LOCAL") << true;
    QTest::newRow("one label more") << dnsName("Game._oscjson._tcp.local")
                                    << dnsName("Game._oscjson._tcp.local.local") << false;
    QTest::newRow("a dot inside a label is no label break")
        << DnsName{"my.game", "local"} << DnsName{"my", "game", "local"} << false;
    QTest::newRow("the same letters split otherwise")
        << dnsName("ga.me.local") << dnsName("g.ame.local") << false;
    QTest::newRow("the bytes beside A-Z and a-z are not letters")
        << DnsName{"@[\\]^_"} << DnsName{"`{|}~\x7f"} << false;
    QTest::newRow("Latin-1 capitals are not folded")
        << DnsName{"caf\xc9"} << DnsName{"caf\xe9"} << false;
    QTest::newRow("UTF-8 capitals are not folded")
        << DnsName{"caf\xc3\x89"} << DnsName{"caf\xc3\xa9"} << false;
    QTest::newRow("UTF-8 bytes equal") << DnsName{"Caf\xc3\xa9"} << DnsName{"cAF\xc3\xa9"} << true;
}

void DnsMessageTest::namesCompareWithoutAsciiCase()
{
    QFETCH(DnsName, a);
    QFETCH(DnsName, b);
    QFETCH(bool, same);
    QCOMPARE(sameDnsName(a, b), same);
    QCOMPARE(sameDnsName(b, a), same);
}

namespace {

DnsRecord writtenRecord(const char *name, quint16 type, quint32 ttl, bool flush)
{
    DnsRecord record;
    record.name = dnsName(name);
    record.type = type;
    record.ttl = ttl;
    record.cacheFlush = flush;
    return record;
}

} // namespace

// A response in all three sections, its names compressed, reads back as the
// same records in the same sections.
void DnsMessageTest::responseReadsBackAsWritten()
{
    DnsRecord ptr = writtenRecord("_oscjson._tcp.local", DnsType::PTR, 4500, false);
    ptr.target = DnsName{"Game (Portlantern)"} + dnsName("_oscjson._tcp.local");
    DnsRecord srv = writtenRecord("", DnsType::SRV, 120, true);
    srv.name = ptr.target;
    srv.port = 9001;
    srv.target = dnsName("pc.local");
    DnsRecord txt = writtenRecord("", DnsType::TXT, 4500, true);
    txt.name = ptr.target;
    txt.strings = {"txtvers=1", "flag"};
    DnsRecord a = writtenRecord("pc.local", DnsType::A, 120, true);
    a.address = QByteArray("\xc0\xa8\x01\x14", 4);
    DnsRecord aaaa = writtenRecord("PC.local", DnsType::AAAA, 120, true);
    aaaa.address = QByteArray(16, '\1');
    DnsOutgoing outgoing;
    outgoing.id = 0x1234;
    outgoing.flags = dnsResponseFlags;
    outgoing.questions = {{ptr.name, DnsType::PTR, 0x8001}};
    outgoing.answers = {ptr};
    outgoing.authority = {srv};
    outgoing.additional = {txt, a, aaaa};
    const QByteArray written = writeDnsMessage(outgoing);
    const std::optional<DnsMessage> read = parseDnsMessage(written);
    QVERIFY(read);
    QCOMPARE(read->id, quint16(0x1234));
    QCOMPARE(read->flags, dnsResponseFlags);
    QCOMPARE(read->questions.size(), 1);
    QVERIFY(read->questions.first().wantsUnicast());
    QCOMPARE(read->questions.first().classOnly(), dnsClassIn);
    QCOMPARE(read->answerCount, quint16(1));
    QCOMPARE(read->authorityCount, quint16(1));
    const QList<DnsRecord> records{ptr, srv, txt, a, aaaa};
    QCOMPARE(read->records.size(), records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        QVERIFY2(read->records[i].sameRecord(records[i]), qPrintable(QString::number(i)));
        QCOMPARE(read->records[i].ttl, records[i].ttl);
        QCOMPARE(read->records[i].cacheFlush, records[i].cacheFlush);
    }
    // The instance's and the service type's names are written once each;
    // "PC.local" differs in case from "pc.local" and is written again.
    QCOMPARE(written.count("_oscjson"), 1);
    QCOMPARE(written.count("Game (Portlantern)"), 1);
    QCOMPARE(written.count("\x02pc"), 1);
    QCOMPARE(written.count("\x02PC"), 1);
}

// Record data spelled out by hand: RFC 2782 (SRV: priority, weight, port,
// target), RFC 6763, 6.1 (an empty TXT is one empty string), RFC 4034, 4.1
// (NSEC: the next name, then window 0 with a bitmap of the types).
void DnsMessageTest::responseIsWrittenByteForByte_data()
{
    QTest::addColumn<DnsRecord>("record");
    QTest::addColumn<QByteArray>("data");
    DnsRecord srv = writtenRecord("i.local", DnsType::SRV, 1, false);
    srv.port = 0x2329;
    srv.target = dnsName("h.local");
    QTest::newRow("SRV, its target compressed")
        << srv << QByteArray("\x00\x00\x00\x00\x23\x29\x01h\xc0\x0e", 10);
    QTest::newRow("empty TXT") << writtenRecord("i.local", DnsType::TXT, 1, false)
                               << QByteArray("\x00", 1);
    DnsRecord nsec = writtenRecord("i.local", DnsType::NSEC, 1, false);
    nsec.target = dnsName("i.local");
    nsec.nsecTypes = {DnsType::TXT, DnsType::SRV};
    QTest::newRow("NSEC of TXT and SRV")
        << nsec << QByteArray("\x01i\x05local\x00\x00\x05\x00\x00\x80\x00\x40", 16);
}
void DnsMessageTest::responseIsWrittenByteForByte()
{
    QFETCH(DnsRecord, record);
    QFETCH(QByteArray, data);
    DnsOutgoing outgoing;
    outgoing.answers = {record};
    const QByteArray written = writeDnsMessage(outgoing);
    // Header 12, owner "i.local" 9, type, class and TTL 8, length 2.
    const QByteArray expectedHead =
        QByteArray(12, '\0').replace(7, 1, "\x01") + QByteArray("\x01i\x05local\x00", 9);
    QCOMPARE(written.left(21), expectedHead);
    QCOMPARE(quint8(written[29]) << 8 | quint8(written[30]), int(data.size()));
    QCOMPARE(written.mid(31), data);
}

QTEST_GUILESS_MAIN(DnsMessageTest)
#include "DnsMessageTest.moc"
