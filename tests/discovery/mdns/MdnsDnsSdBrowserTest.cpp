// SPDX-License-Identifier: MIT

// The querier at its seam, without sockets: packets are handed to it as its
// transport would hand them over, from this computer's address on UDP 5353,
// and its queries are caught as written. What it reports, and what it asks.

#include "discovery/mdns/MdnsDnsSdBrowser.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString oscType = QStringLiteral("_oscjson._tcp");
const QHostAddress thisComputer(QStringLiteral("127.0.0.1"));
const DnsName typeName{"_oscjson", "_tcp", "local"};

void putU16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
}

QByteArray wireName(const DnsName &labels)
{
    QByteArray out;
    for (const QByteArray &label : labels) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
    return out;
}

QByteArray record(const DnsName &owner, quint16 type, quint32 ttl, const QByteArray &data,
                  bool flush = false)
{
    QByteArray out = wireName(owner);
    putU16(out, type);
    putU16(out, flush ? 0x8001 : 1);
    putU16(out, quint16(ttl >> 16));
    putU16(out, quint16(ttl & 0xffff));
    putU16(out, quint16(data.size()));
    return out + data;
}

QByteArray ptr(const DnsName &instance, quint32 ttl = 4500)
{
    return record(typeName, DnsType::PTR, ttl, wireName(instance));
}

QByteArray srv(const DnsName &instance, quint16 port, quint32 ttl = 120, bool flush = false)
{
    QByteArray data;
    putU16(data, 0);
    putU16(data, 0);
    putU16(data, port);
    data += wireName({"gaming-pc", "local"});
    return record(instance, DnsType::SRV, ttl, data, flush);
}

QByteArray txt(const DnsName &instance, const QByteArray &entry, quint32 ttl = 4500)
{
    return record(instance, DnsType::TXT, ttl, char(entry.size()) + entry);
}

QByteArray response(const QList<QByteArray> &records)
{
    QByteArray out;
    putU16(out, 0);
    putU16(out, 0x8400);
    putU16(out, 0);
    putU16(out, quint16(records.size()));
    putU16(out, 0);
    putU16(out, 0);
    for (const QByteArray &r : records)
        out += r;
    return out;
}

DnsName instanceNamed(const QByteArray &label)
{
    return DnsName{label} + typeName;
}

// Lets the loop run its turns: the querier reports from there.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class MdnsDnsSdBrowserTest : public QObject
{
    Q_OBJECT

    QList<QByteArray> m_queries;
    std::unique_ptr<MdnsDnsSdBrowser> m_browser;
    const QString m_id = QStringLiteral("browse-1");

    void hear(const QByteArray &packet) { m_browser->receive(packet, thisComputer, 5353, false); }

    // The questions of every query written since last asked.
    QList<DnsQuestion> questionsAsked()
    {
        QList<DnsQuestion> questions;
        for (const QByteArray &query : std::exchange(m_queries, {})) {
            const std::optional<DnsMessage> message = parseDnsMessage(query);
            if (!message) {
                qWarning("a query that does not parse");
                questions << DnsQuestion{{"<unreadable>"}, 0};
                continue;
            }
            questions += message->questions;
        }
        return questions;
    }

private slots:
    void init()
    {
        m_queries.clear();
        MdnsDnsSdBrowser::Options options;
        options.querySink = [this](const QByteArray &query) { m_queries << query; };
        options.thisComputer = [] { return QList<QHostAddress>{thisComputer}; };
        m_browser = std::make_unique<MdnsDnsSdBrowser>(options);
        QVERIFY(m_browser->browse(m_id, oscType).isFinished());
        QSignalSpy begun(m_browser.get(), &DnsSdBrowser::browsingBegun);
        QTRY_COMPARE(begun.size(), 1);
        // The browse's first query: the instances of the type.
        const QList<DnsQuestion> first = questionsAsked();
        QCOMPARE(first.size(), 1);
        QVERIFY(sameDnsName(first.first().name, typeName));
        QCOMPARE(first.first().type, DnsType::PTR);
    }
    void cleanup() { m_browser.reset(); }

    // An instance is reported once, resolved, with its name as the labels
    // heard, its ports, host and TXT, and nothing is asked about it.
    void reportsAnInstanceWithItsRecords()
    {
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        const DnsName name = instanceNamed("VRChat-Client-1A2B3C");
        hear(response({ptr(name), srv(name, 9000), txt(name, "txtvers=1")}));
        QTRY_COMPARE(found.size(), 1);
        settle();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0][0].toString(), m_id);
        const InstanceRecords records = found[0][1].value<InstanceRecords>();
        QCOMPARE(records.name, name);
        QCOMPARE(records.type, oscType);
        QCOMPARE(records.host, (DnsName{"gaming-pc", "local"}));
        QCOMPARE(records.ports, QList<quint16>{9000});
        QCOMPARE(records.txt, std::optional(TxtRecord{{u"txtvers"_qs, QByteArray("1")}}));
        QCOMPARE(questionsAsked().size(), 0);
    }

    // Heard without its service records, an instance is asked for them
    // under the exact name heard, and reported once they come. A name is
    // never taken through text and back: a label that is not UTF-8 would
    // come back longer than DNS allows, and the query would not parse.
    void asksForMissingRecordsUnderTheNameHeard_data()
    {
        QTest::addColumn<QByteArray>("label");
        QTest::newRow("plain") << QByteArray("VRChat-Client-1A2B3C");
        QTest::newRow("a dot in the label") << QByteArray("Studio.PC");
        QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9");
        QTest::newRow("63 bytes, not UTF-8") << QByteArray(63, '\xff');
    }
    void asksForMissingRecordsUnderTheNameHeard()
    {
        QFETCH(QByteArray, label);
        // No round of the search meanwhile: only what this asks is counted.
        m_browser->setSearching(m_id, false);
        const DnsName name = instanceNamed(label);
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        hear(response({ptr(name)}));
        settle();
        QCOMPARE(found.size(), 0);
        const QList<DnsQuestion> asked = questionsAsked();
        QCOMPARE(asked.size(), 2);
        for (const DnsQuestion &question : asked)
            QCOMPARE(question.name, name);
        QCOMPARE((QList<quint16>{asked[0].type, asked[1].type}),
                 (QList<quint16>{DnsType::SRV, DnsType::TXT}));
        // Asked once: the PTR heard again asks nothing more.
        hear(response({ptr(name)}));
        settle();
        QCOMPARE(questionsAsked().size(), 0);

        hear(response({srv(name, 9000)}));
        QTRY_COMPARE(found.size(), 1);
        QCOMPARE(found[0][1].value<InstanceRecords>().name, name);
        QCOMPARE(found[0][1].value<InstanceRecords>().ports, QList<quint16>{9000});
    }

    // A service restarted on a new port under the same name: reported again
    // with both ports, the newest last, then with the new one alone once
    // the cache-flush ends the old record; and lost after its goodbye.
    void reportsEachChangeOfTheRecords()
    {
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        QSignalSpy lost(m_browser.get(), &DnsSdBrowser::instanceLost);
        const DnsName name = instanceNamed("VRChat-Client-1A2B3C");
        hear(response({ptr(name), srv(name, 9000)}));
        QTRY_COMPARE(found.size(), 1);
        QTest::qWait(1100); // the old record is more than a second old
        hear(response({srv(name, 9001, 120, true)}));
        QTRY_COMPARE(found.size(), 2);
        QCOMPARE(found[1][1].value<InstanceRecords>().ports, (QList<quint16>{9000, 9001}));
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 3, 3000);
        QCOMPARE(found[2][1].value<InstanceRecords>().ports, QList<quint16>{9001});
        QCOMPARE(lost.size(), 0);
        hear(response({ptr(name, 0), srv(name, 9001, 0)}));
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 3000);
        QCOMPARE(lost[0][1].value<InstanceRecords>().name, name);
    }

    // Nothing the querier is told reports before the call returns: what the
    // call changes is reported from the event loop. The served instance's
    // records outlive their TTL; let go, they end, and the loss is reported
    // after the call.
    void reportsNothingInsideTheCallsItGets_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("no longer served") << u"not served"_qs;
        QTest::newRow("the browse ended, another one browsing") << u"ended"_qs;
    }
    void reportsNothingInsideTheCallsItGets()
    {
        QFETCH(QString, call);
        const QString other = QStringLiteral("browse-2");
        QVERIFY(m_browser->browse(other, oscType).isFinished());
        settle();
        QSignalSpy found(m_browser.get(), &DnsSdBrowser::instanceFound);
        QSignalSpy lost(m_browser.get(), &DnsSdBrowser::instanceLost);
        const DnsName name = instanceNamed("VRChat-Client-1A2B3C");
        hear(response({ptr(name, 1), srv(name, 9000, 1)}));
        QTRY_COMPARE(found.size(), 2); // once for each browse
        m_browser->setServed(m_id, name, true);
        m_browser->setServed(other, name, true);
        // Held past the TTL of 1 s.
        QTest::qWait(1500);
        QCOMPARE(lost.size(), 0);

        m_browser->setServed(other, name, false);
        if (call == u"ended"_qs)
            m_browser->browseEnded(m_id);
        else
            m_browser->setServed(m_id, name, false);
        QCOMPARE(lost.size(), 0);
        // The control: the loss is reported, from the loop.
        const auto lostForOther = [&] {
            return std::any_of(lost.begin(), lost.end(), [&](const QList<QVariant> &report) {
                return report[0].toString() == other;
            });
        };
        QTRY_VERIFY(lostForOther());
    }

    // While a browse searches, the querier asks once a second; once it
    // has what it wants, it asks nothing.
    void asksOnlyWhileSearching()
    {
        m_browser->setQueryInterval(100ms);
        m_browser->setSearching(m_id, false);
        m_browser->setSearching(m_id, true);
        QTest::qWait(450);
        const qsizetype searching = questionsAsked().size();
        QVERIFY2(searching >= 3 && searching <= 5, qPrintable(QString::number(searching)));
        m_browser->setSearching(m_id, false);
        QTest::qWait(450);
        QCOMPARE(questionsAsked().size(), 0);
        m_browser->lookAgain(m_id);
        QCOMPARE(questionsAsked().size(), 1);
    }
};

QTEST_GUILESS_MAIN(MdnsDnsSdBrowserTest)
#include "MdnsDnsSdBrowserTest.moc"
