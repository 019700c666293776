// SPDX-License-Identifier: MIT

#include "proxy/upstream/FetchDeadlines.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

// The fetches' time limits on one timer: each limit is heard once it has
// passed, in the order they fall due, never once taken off, and the timer is
// armed only while a limit is listed.
class FetchDeadlinesTest : public QObject
{
    Q_OBJECT
private slots:
    void firesInTheOrderDue_data();
    void firesInTheOrderDue();
    void oneTimerWhileListedNoneWhenEmpty();
    void removedLimitIsNeverHeard();
    void aDueEntryMayEndOrAddOthers();
};

namespace {

struct Limit final : FetchDeadlines::Entry
{
    int name = 0;
    std::function<void(Limit &)> heard;

    void onDeadline() override { heard(*this); }
};

qsizetype armedTimers()
{
    return QAbstractEventDispatcher::instance()
        ->registeredTimers(&FetchDeadlines::instance())
        .size();
}

} // namespace

void FetchDeadlinesTest::firesInTheOrderDue_data()
{
    QTest::addColumn<QList<int>>("limitsMs"); // in the order they are listed
    QTest::addColumn<QList<int>>("heard");    // the entries, by position, as heard

    QTest::newRow("one limit for all, heard as listed")
        << QList<int>{40, 40, 40} << QList<int>{0, 1, 2};
    QTest::newRow("a shorter limit listed later is heard first")
        << QList<int>{120, 30, 80} << QList<int>{1, 2, 0};
    QTest::newRow("longest first") << QList<int>{90, 60, 30} << QList<int>{2, 1, 0};
    QTest::newRow("at once") << QList<int>{0, 50} << QList<int>{0, 1};
}

void FetchDeadlinesTest::firesInTheOrderDue()
{
    QFETCH(QList<int>, limitsMs);
    QFETCH(QList<int>, heard);

    std::vector<std::unique_ptr<Limit>> limits;
    QList<int> order;
    QList<qint64> heardAfterMs;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < limitsMs.size(); ++i) {
        auto limit = std::make_unique<Limit>();
        limit->name = i;
        limit->heard = [&](Limit &due) {
            QVERIFY(!due.listed());
            order.append(due.name);
            heardAfterMs.append(clock.elapsed());
        };
        FetchDeadlines::instance().add(*limit, std::chrono::milliseconds(limitsMs.at(i)));
        QVERIFY(limit->listed());
        limits.push_back(std::move(limit));
    }
    QTRY_COMPARE(order.size(), limitsMs.size());
    QCOMPARE(order, heard);
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(heardAfterMs.at(i) >= limitsMs.at(order.at(i)),
                 qPrintable(QStringLiteral("heard after %1 ms of %2")
                                .arg(heardAfterMs.at(i))
                                .arg(limitsMs.at(order.at(i)))));
    QCOMPARE(armedTimers(), 0);
}

void FetchDeadlinesTest::oneTimerWhileListedNoneWhenEmpty()
{
    QCOMPARE(armedTimers(), 0);
    Limit first, second, third;
    int heard = 0;
    for (Limit *limit : {&first, &second, &third})
        limit->heard = [&](Limit &) { ++heard; };
    FetchDeadlines::instance().add(first, 30s);
    QCOMPARE(armedTimers(), 1);
    FetchDeadlines::instance().add(second, 30s);
    FetchDeadlines::instance().add(third, 10s);
    QCOMPARE(armedTimers(), 1); // one for all three

    // The first due goes first: the timer stays, for those still listed.
    FetchDeadlines::instance().remove(third);
    FetchDeadlines::instance().remove(first);
    QCOMPARE(armedTimers(), 1);
    FetchDeadlines::instance().remove(second);
    QCOMPARE(armedTimers(), 0);
    QVERIFY(!first.listed() && !second.listed() && !third.listed());
    QCOMPARE(heard, 0);
}

void FetchDeadlinesTest::removedLimitIsNeverHeard()
{
    Limit removed, kept;
    QList<int> heard;
    removed.name = 1;
    kept.name = 2;
    for (Limit *limit : {&removed, &kept})
        limit->heard = [&](Limit &due) { heard.append(due.name); };
    FetchDeadlines::instance().add(removed, 20ms);
    FetchDeadlines::instance().add(kept, 60ms);
    FetchDeadlines::instance().remove(removed);
    FetchDeadlines::instance().remove(removed); // twice is harmless
    // The timer armed for the removed one fires early and waits on.
    QTRY_COMPARE(heard, QList<int>{2});
    QTest::qWait(50);
    QCOMPARE(heard, QList<int>{2});
    QCOMPARE(armedTimers(), 0);
}

void FetchDeadlinesTest::aDueEntryMayEndOrAddOthers()
{
    Limit ending, ended, added, later;
    QList<int> heard;
    ending.name = 1;
    ended.name = 2;
    added.name = 3;
    later.name = 4;
    for (Limit *limit : {&ended, &added, &later})
        limit->heard = [&](Limit &due) { heard.append(due.name); };
    ending.heard = [&](Limit &due) {
        heard.append(due.name);
        // Due at the same moment, but ended by the one heard first.
        FetchDeadlines::instance().remove(ended);
        FetchDeadlines::instance().add(added, 0ms);
    };
    FetchDeadlines::instance().add(ending, 30ms);
    FetchDeadlines::instance().add(ended, 30ms);
    FetchDeadlines::instance().add(later, 200ms);
    QTRY_COMPARE(heard, (QList<int>{1, 3, 4}));
    QCOMPARE(armedTimers(), 0);
}

QTEST_GUILESS_MAIN(FetchDeadlinesTest)
#include "FetchDeadlinesTest.moc"
