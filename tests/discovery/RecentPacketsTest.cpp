// SPDX-License-Identifier: MIT

// The test responder's memory of the last second's packets, which decides
// whether a query is answered again: looked up by bytes, let go of after a
// second, and kept by a later sighting when an earlier one expires.

#include "RecentPackets.h"

#include <QTest>

#include <string>
#include <utility>
#include <vector>

using Sightings = std::vector<std::pair<double, std::string>>;
Q_DECLARE_METATYPE(Sightings)

class RecentPacketsTest : public QObject
{
    Q_OBJECT
private slots:
    void contains_data()
    {
        QTest::addColumn<Sightings>("noted");
        QTest::addColumn<double>("asked");
        QTest::addColumn<bool>("repeated");

        const std::string query("\x00\x00\x00\x00\x00\x01", 6);
        const std::string other("\x00\x00\x00\x00\x00\x02", 6);
        QTest::newRow("same bytes within the second") << Sightings{{10.0, query}} << 10.9 << true;
        QTest::newRow("same bytes a second later") << Sightings{{10.0, query}} << 11.0 << false;
        QTest::newRow("other bytes") << Sightings{{10.0, other}} << 10.1 << false;
        QTest::newRow("a prefix is other bytes")
            << Sightings{{10.0, query + query}} << 10.1 << false;
        // The first sighting expires when the third packet is noted; the
        // second, 0.8 s later, still counts.
        QTest::newRow("seen again keeps it")
            << Sightings{{10.0, query}, {10.8, query}, {11.5, other}} << 11.6 << true;
        QTest::newRow("seen again, then expired")
            << Sightings{{10.0, query}, {10.8, query}, {11.9, other}} << 11.9 << false;
        QTest::newRow("others expired around it")
            << Sightings{{10.0, other}, {10.5, query}, {11.2, other}} << 11.4 << true;
    }

    void contains()
    {
        QFETCH(Sightings, noted);
        QFETCH(double, asked);
        QFETCH(bool, repeated);
        RecentPackets recent;
        for (const auto &[at, bytes] : noted)
            recent.note(bytes, at);
        const std::string query("\x00\x00\x00\x00\x00\x01", 6);
        QCOMPARE(recent.contains(query, asked), repeated);
    }
};

QTEST_APPLESS_MAIN(RecentPacketsTest)
#include "RecentPacketsTest.moc"
