// SPDX-License-Identifier: MIT

#include "ui/AwaitedResultPanel.h"
#include "PostedEvents.h"
#include "common/Pending.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

namespace {
AwaitedResultPanel::Rule<int> numberRule()
{
    return [](AwaitState state, const std::optional<int> &result) {
        if (state == AwaitState::Waiting)
            return new QLabel(QStringLiteral("waiting"));
        return new QLabel(result ? QString::number(*result) : QStringLiteral("failed"));
    };
}

QString shown(const AwaitedResultPanel &panel)
{
    auto *label = qobject_cast<QLabel *>(panel.content());
    return label ? label->text() : QString();
}

void settle()
{
    drainPostedEvents();
}
} // namespace

class AwaitedResultPanelTest : public QObject
{
    Q_OBJECT
private slots:
    void completion_data();
    void completion();
    void replacedOperationIsIgnored();
    void removedPanelIgnoresCompletion();
};

void AwaitedResultPanelTest::completion_data()
{
    QTest::addColumn<QFuture<int>>("operation");
    QTest::addColumn<QString>("completed");
    QTest::newRow("finished before it was handed over") << readyFuture(42) << "42";
    QTest::newRow("failed before it was handed over")
        << failedFuture<int>(Failure(QStringLiteral("refused"))) << "failed";
}

void AwaitedResultPanelTest::completion()
{
    QFETCH(QFuture<int>, operation);
    QFETCH(QString, completed);

    AwaitedResultPanel panel;
    panel.show();
    panel.await(operation, numberRule());
    // The completion comes through the event loop, after the waiting view.
    QCOMPARE(shown(panel), QStringLiteral("waiting"));
    settle();
    QCOMPARE(shown(panel), completed);
}

void AwaitedResultPanelTest::replacedOperationIsIgnored()
{
    QPromise<int> first;
    first.start();
    QPromise<int> second;
    second.start();

    AwaitedResultPanel panel;
    panel.await(first.future(), numberRule());
    // Finishes in the same turn as its replacement, so its report is already
    // queued when the panel moves on: it must not draw the panel again.
    first.addResult(1);
    first.finish();
    panel.await(second.future(), numberRule());
    QWidget *waitingView = panel.content();
    settle();
    QCOMPARE(shown(panel), QStringLiteral("waiting"));
    QCOMPARE(panel.content(), waitingView);

    second.addResult(7);
    second.finish();
    settle();
    QCOMPARE(shown(panel), QStringLiteral("7"));

    // Handed a new operation, the panel waits again, and the earlier
    // result does not come back.
    QPromise<int> third;
    third.start();
    panel.await(third.future(), numberRule());
    QCOMPARE(shown(panel), QStringLiteral("waiting"));
    settle();
    QCOMPARE(shown(panel), QStringLiteral("waiting"));
}

void AwaitedResultPanelTest::removedPanelIgnoresCompletion()
{
    QPromise<int> operation;
    operation.start();
    bool drawnAfterRemoval = false;
    {
        AwaitedResultPanel panel;
        panel.await<int>(operation.future(), [&](AwaitState state, const std::optional<int> &) {
            if (state == AwaitState::Completed)
                drawnAfterRemoval = true;
            return new QLabel;
        });
    }
    operation.addResult(3);
    operation.finish();
    settle();
    QVERIFY(!drawnAfterRemoval);
}

QTEST_MAIN(AwaitedResultPanelTest)
#include "AwaitedResultPanelTest.moc"
