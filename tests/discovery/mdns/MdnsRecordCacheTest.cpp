// SPDX-License-Identifier: MIT

#include "discovery/mdns/MdnsRecordCache.h"

#include <QTest>

#include <algorithm>

// The cache is told the time, so each case is a timeline in milliseconds:
// records heard, names held, and what is left after expiring at a time.
class MdnsRecordCacheTest : public QObject
{
    Q_OBJECT
private slots:
    void followsTheTimeline_data();
    void followsTheTimeline();
    void floodKeepsCapacityAndHeldRecords_data();
    void floodKeepsCapacityAndHeldRecords();
    void floodMakesRoomByRank();
};

namespace {

DnsName instanceName(const char *label)
{
    return DnsName{label, "_oscjson", "_tcp", "local"};
}

DnsRecord srv(const char *instance, quint16 port, quint32 ttl = 120, bool flush = false)
{
    DnsRecord record;
    record.name = instanceName(instance);
    record.type = DnsType::SRV;
    record.ttl = ttl;
    record.cacheFlush = flush;
    record.port = port;
    record.target = dnsName("pc.local");
    return record;
}

DnsRecord txt(const char *instance, const char *string, quint32 ttl = 4500)
{
    DnsRecord record;
    record.name = instanceName(instance);
    record.type = DnsType::TXT;
    record.ttl = ttl;
    record.strings = {string};
    return record;
}

DnsRecord ptr(const char *instance, quint32 ttl = 4500)
{
    DnsRecord record;
    record.name = dnsName("_oscjson._tcp.local");
    record.type = DnsType::PTR;
    record.ttl = ttl;
    record.target = instanceName(instance);
    return record;
}

QByteArray described(const DnsRecord &record)
{
    switch (record.type) {
    case DnsType::PTR:
        return "PTR " + record.target.first();
    case DnsType::SRV:
        return "SRV " + record.name.first() + ' ' + QByteArray::number(record.port);
    case DnsType::TXT:
        return "TXT " + record.name.first() + ' ' + record.strings.join(' ');
    default:
        return "TYPE" + QByteArray::number(record.type);
    }
}

QByteArrayList liveRecords(const MdnsRecordCache &cache)
{
    QByteArrayList live;
    for (const quint16 type : {DnsType::PTR, DnsType::SRV, DnsType::TXT}) {
        for (const DnsRecord &record : cache.recordsOfType(type))
            live.append(described(record));
    }
    std::sort(live.begin(), live.end());
    return live;
}

constexpr qint64 none = -1;

struct Step
{
    enum Kind { Hear, Hold, Release, Live, NextExpiry } kind;
    qint64 at = 0;
    DnsRecord record;
    DnsName name;
    QByteArrayList live;
    qint64 next = none;
};

Step hear(qint64 at, const DnsRecord &record)
{
    return {Step::Hear, at, record, {}, {}, none};
}
Step hold(const char *instance)
{
    return {Step::Hold, 0, {}, instanceName(instance), {}, none};
}
Step release(const char *instance)
{
    return {Step::Release, 0, {}, instanceName(instance), {}, none};
}
// Expires at that time, then exactly these records are left.
Step live(qint64 at, const QByteArrayList &records)
{
    return {Step::Live, at, {}, {}, records, none};
}
Step nextExpiry(qint64 next)
{
    return {Step::NextExpiry, 0, {}, {}, {}, next};
}

} // namespace

void MdnsRecordCacheTest::followsTheTimeline_data()
{
    QTest::addColumn<QList<Step>>("steps");

    QTest::newRow("a record ends when its TTL runs out")
        << QList<Step>{hear(1000, srv("Game", 9001)), nextExpiry(121000),
                       live(120999, {"SRV Game 9001"}), live(121000, {}), nextExpiry(none)};
    QTest::newRow("the largest TTL")
        << QList<Step>{hear(1000, srv("Game", 9001, 0xffffffff)), nextExpiry(4294967296000),
                       live(4294967295999, {"SRV Game 9001"}), live(4294967296000, {})};
    QTest::newRow("a goodbye ends a record a second later")
        << QList<Step>{hear(0, srv("Game", 9001)), hear(5000, srv("Game", 9001, 0)),
                       nextExpiry(6000), live(5999, {"SRV Game 9001"}), live(6000, {})};
    QTest::newRow("a goodbye for a record never heard adds nothing") << QList<Step>{
        hear(0, srv("Game", 9001)), hear(100, srv("Game", 9002, 0)), hear(100, txt("Other", "", 0)),
        hear(100, ptr("Other", 0)), live(100, {"SRV Game 9001"}),    nextExpiry(120000)};
    QTest::newRow("a second goodbye keeps the first one's end") << QList<Step>{
        hear(0, srv("Game", 9001)), hear(5000, srv("Game", 9001, 0)),
        hear(5800, srv("Game", 9001, 0)), live(5999, {"SRV Game 9001"}), live(6000, {})};
    QTest::newRow("an announcement within the second after a goodbye keeps the record")
        << QList<Step>{hear(0, srv("Game", 9001)), hear(5000, srv("Game", 9001, 0)),
                       hear(5500, srv("Game", 9001)), live(6000, {"SRV Game 9001"}),
                       nextExpiry(125500)};
    QTest::newRow("a refresh extends a record")
        << QList<Step>{hear(0, srv("Game", 9001)), hear(100000, srv("Game", 9001)),
                       live(120000, {"SRV Game 9001"}), nextExpiry(220000), live(220000, {})};
    QTest::newRow("a refresh with a shorter TTL ends it sooner")
        << QList<Step>{hear(0, txt("Game", "v=1", 4500)), hear(1000, txt("Game", "v=1", 10)),
                       nextExpiry(11000), live(10999, {"TXT Game v=1"}), live(11000, {})};
    QTest::newRow("cache-flush ends the older records of its name and type a second later")
        << QList<Step>{
               hear(0, srv("Game", 9001)),
               hear(0, txt("Game", "v=1")),
               hear(0, srv("Other", 9100)),
               hear(5000, srv("Game", 9002, 120, true)),
               live(5999, {"SRV Game 9001", "SRV Game 9002", "SRV Other 9100", "TXT Game v=1"}),
               live(6000, {"SRV Game 9002", "SRV Other 9100", "TXT Game v=1"})};
    QTest::newRow("cache-flush spares what was heard within the last second")
        << QList<Step>{hear(3999, srv("Game", 9001)),
                       hear(4000, srv("Game", 9003)),
                       hear(5000, srv("Game", 9002, 120, true)),
                       nextExpiry(6000),
                       live(6000, {"SRV Game 9002", "SRV Game 9003"}),
                       nextExpiry(124000)};
    QTest::newRow("cache-flush spares a record refreshed within the last second") << QList<Step>{
        hear(0, srv("Game", 9001)), hear(4500, srv("Game", 9001)),
        hear(5000, srv("Game", 9002, 120, true)), live(6000, {"SRV Game 9001", "SRV Game 9002"})};
    QTest::newRow("a set announced again with cache-flush stays whole") << QList<Step>{
        hear(0, srv("Game", 9001, 120, true)),          hear(0, srv("Game", 9002, 120, true)),
        hear(2000, srv("Game", 9001, 120, true)),       hear(2000, srv("Game", 9002, 120, true)),
        live(3000, {"SRV Game 9001", "SRV Game 9002"}), nextExpiry(122000)};
    QTest::newRow("a goodbye with the cache-flush bit ends its own record only")
        << QList<Step>{hear(0, srv("Game", 9001)), hear(0, srv("Game", 9002)),
                       hear(5000, srv("Game", 9001, 0, true)), live(6000, {"SRV Game 9002"})};
    QTest::newRow("held records outlive their TTL, the PTR through its instance")
        << QList<Step>{hold("Game"),
                       hear(0, ptr("Game", 120)),
                       hear(0, srv("Game", 9001)),
                       hear(0, txt("Game", "v=1", 120)),
                       hear(0, ptr("Other", 120)),
                       hear(0, srv("Other", 9100)),
                       live(200000, {"PTR Game", "SRV Game 9001", "TXT Game v=1"}),
                       nextExpiry(none)};
    QTest::newRow("a name is held whatever its case")
        << QList<Step>{hold("GAME"), hear(0, srv("game", 9001)), live(200000, {"SRV game 9001"})};
    QTest::newRow("the next expiry is that of a record not held")
        << QList<Step>{hold("Game"), hear(0, srv("Game", 9001)), hear(0, srv("Other", 9100, 4500)),
                       nextExpiry(4500000)};
    QTest::newRow("a goodbye ends a held record a second later")
        << QList<Step>{hold("Game"),
                       hear(0, ptr("Game", 120)),
                       hear(0, srv("Game", 9001)),
                       live(200000, {"PTR Game", "SRV Game 9001"}),
                       hear(200000, ptr("Game", 0)),
                       hear(200000, srv("Game", 9001, 0)),
                       nextExpiry(201000),
                       live(200999, {"PTR Game", "SRV Game 9001"}),
                       live(201000, {})};
    QTest::newRow("a cache-flush ends a held record a second later")
        << QList<Step>{hold("Game"),
                       hear(0, srv("Game", 9001)),
                       hear(200000, srv("Game", 9002, 120, true)),
                       nextExpiry(201000),
                       live(200999, {"SRV Game 9001", "SRV Game 9002"}),
                       live(201000, {"SRV Game 9002"})};
    QTest::newRow("released records go once their TTL is over")
        << QList<Step>{hold("Game"),    hear(0, srv("Game", 9001)), live(200000, {"SRV Game 9001"}),
                       release("Game"), nextExpiry(120000),         live(200000, {})};
}

void MdnsRecordCacheTest::followsTheTimeline()
{
    QFETCH(QList<Step>, steps);
    MdnsRecordCache cache;
    qint64 now = 0;
    for (const Step &step : std::as_const(steps)) {
        now = std::max(now, step.at);
        const QByteArray when = "at " + QByteArray::number(now) + " ms";
        switch (step.kind) {
        case Step::Hear:
            cache.add(step.record, step.at);
            break;
        case Step::Hold:
        case Step::Release:
            cache.hold(step.name, step.kind == Step::Hold);
            break;
        case Step::Live: {
            const qsizetype before = cache.size();
            const bool went = cache.expire(step.at);
            QCOMPARE(went, cache.size() < before);
            QCOMPARE(when + ": " + liveRecords(cache).join(", "),
                     when + ": " + step.live.join(", "));
            break;
        }
        case Step::NextExpiry:
            QCOMPARE(when + ": next expiry " +
                         QByteArray::number(cache.nextExpiry().value_or(none)),
                     when + ": next expiry " + QByteArray::number(step.next));
            break;
        }
    }
}

void MdnsRecordCacheTest::floodKeepsCapacityAndHeldRecords_data()
{
    QTest::addColumn<qsizetype>("capacity");
    QTest::addColumn<QByteArrayList>("kept");

    // The served instances' four records stay; of the rest, the records
    // nearest their end make room: the long-lived PTR outlasts the flood's
    // short TTLs, and of the flood the newest stay.
    QTest::newRow("room beside the held records")
        << qsizetype(8)
        << QByteArrayList{"PTR Lasting",   "SRV Flood-997 1", "SRV Flood-998 1", "SRV Flood-999 1",
                          "SRV Game 9001", "SRV Second 9002", "TXT Game v=1",    "TXT Second v=1"};
    QTest::newRow("no room beside the held records")
        << qsizetype(4)
        << QByteArrayList{"SRV Game 9001", "SRV Second 9002", "TXT Game v=1", "TXT Second v=1"};
}

void MdnsRecordCacheTest::floodKeepsCapacityAndHeldRecords()
{
    QFETCH(qsizetype, capacity);
    QFETCH(QByteArrayList, kept);
    MdnsRecordCache cache(capacity);
    cache.hold(instanceName("Game"), true);
    cache.hold(instanceName("Second"), true);
    // Held records heard first, with the TTLs that end first.
    cache.add(srv("Game", 9001, 10), 0);
    cache.add(txt("Game", "v=1", 10), 0);
    cache.add(srv("Second", 9002, 10), 0);
    cache.add(txt("Second", "v=1", 10), 0);
    cache.add(ptr("Lasting", 4500), 0);
    QVERIFY(cache.size() <= capacity);
    for (int i = 0; i < 1000; ++i) {
        const QByteArray name = "Flood-" + QByteArray::number(i);
        cache.add(srv(name.constData(), 1), 1 + i);
        QVERIFY(cache.size() <= capacity);
    }
    QCOMPARE(cache.size(), capacity);
    QCOMPARE(liveRecords(cache), kept);
}

// Unheld, the records of a wanted instance outlast a flood of others with
// longer TTLs, and those of a rejected instance go before any other; a
// record ranked below everything kept finds no room.
void MdnsRecordCacheTest::floodMakesRoomByRank()
{
    MdnsRecordCache cache(4);
    cache.setKeepRank([](const DnsName &instance) {
        const QByteArray &label = instance.first();
        return label.startsWith("VRChat-Client-") ? 2 : label.startsWith("Rejected") ? 0 : 1;
    });
    cache.add(srv("VRChat-Client-1A2B3C", 9001, 10), 0);
    cache.add(ptr("VRChat-Client-1A2B3C", 10), 0);
    cache.add(srv("Rejected", 9002, 4500), 0);
    for (int i = 0; i < 100; ++i) {
        const QByteArray name = "Flood-" + QByteArray::number(i);
        cache.add(srv(name.constData(), 1, 4500), 1 + i);
        QVERIFY(cache.size() <= 4);
    }
    QCOMPARE(liveRecords(cache),
             (QByteArrayList{"PTR VRChat-Client-1A2B3C", "SRV Flood-98 1", "SRV Flood-99 1",
                             "SRV VRChat-Client-1A2B3C 9001"}));
    cache.add(srv("Rejected-Again", 9003, 4500), 200);
    QVERIFY(!liveRecords(cache).contains("SRV Rejected-Again 9003"));
}

QTEST_GUILESS_MAIN(MdnsRecordCacheTest)
#include "MdnsRecordCacheTest.moc"
