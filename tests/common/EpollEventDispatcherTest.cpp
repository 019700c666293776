// SPDX-License-Identifier: MIT

// The headless programs' event loop: everything Qt asks of it there, with the
// dispatcher installed as those programs install it.

#include "common/EpollEventDispatcher.h"
#include "common/QuitOnSignals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <pthread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Looked up again on each call instead of being kept. Its callers use the result without a null
// check, so they rely on the install() that main() does before the application exists.
EpollEventDispatcher *dispatcher()
{
    return EpollEventDispatcher::current();
}

// Both ends of a connected socket pair, closed with the test.
struct SocketPair
{
    // An end of -1 is not open. A test that closes an end itself has to put -1 back, as
    // socketNotifiersFire() does; otherwise the destructor closes the same number again, and by
    // then it may belong to another descriptor.
    int ends[2] = {-1, -1};
    // The argument is passed as the address family; the kind is fixed to a non-blocking stream, so
    // a read on an empty end returns at once instead of hanging the test.
    SocketPair(int type = AF_UNIX) { ::socketpair(type, SOCK_STREAM | SOCK_NONBLOCK, 0, ends); }
    ~SocketPair()
    {
        for (const int end : ends) {
            if (end >= 0)
                ::close(end);
        }
    }
};

// A connected TCP pair on loopback: urgent data needs TCP.
struct TcpPair
{
    int client = -1;
    int server = -1;
    // One thread can make both ends, because the kernel completes the handshake through the
    // listener's backlog: connect() returns before accept() has been called. The port is left at
    // zero so that the system picks a free one, and getsockname() writes that port into the same
    // address for connect() to use.
    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr *>(&address), length);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~TcpPair()
    {
        ::close(client);
        ::close(server);
    }
};

// Counts the QEvent::User events delivered to it. Other events go on to QObject::event(), which
// QObject needs for its own work, such as queued calls and deferred deletes.
class PostedEventCounter : public QObject
{
public:
    int received = 0;
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        ++received;
        return true;
    }
};

// Atomic because the handler raises it on the thread that takes the signal while the test's loop
// reads it on the main thread.
std::atomic<int> handledSignals{0};
// Set before the handler is installed, since the handler uses it without a check.
EpollEventDispatcher *signalTarget = nullptr;

// The count goes up before the wake-up. In the other order the loop could wake, find the old count
// and go back to sleep with nothing left to end its wait.
void wakeTheLoop(int)
{
    ++handledSignals;
    signalTarget->wakeUp();
}

} // namespace

// Qt Test runs the slots in the order declared, and they share the one application and dispatcher
// from main(). A timer or notifier that outlived its test would therefore wake the loop in the
// tests after it, which matters most where wake-ups are counted.
class EpollEventDispatcherTest : public QObject
{
    Q_OBJECT
private slots:
    void isTheApplicationsDispatcher();
    void timersFireInOrderAndOnTime_data();
    void timersFireInOrderAndOnTime();
    void repeatingTimersKeepTheirPaceAndStop();
    void timersChangedFromHandlers();
    void timerBookkeeping();
    void zeroTimersRunOnTheNextTurn();
    void socketNotifiersFire();
    void exceptionNotifierFiresOnUrgentData();
    void postedEventsAndDeferredDeletes();
    void postsFromAnotherThreadWakeTheLoop();
    void wakeUpFromASignalHandler();
    void processesRunToTheirEnd();
    void idleLoopSleeps();
    // Last: its notifier stays, with the signal's byte left unread.
    void signalsQuitTheApplication();
};

void EpollEventDispatcherTest::isTheApplicationsDispatcher()
{
    QVERIFY(dispatcher());
}

// Qt lets a coarse timer be somewhat early and a very coarse one keep to whole seconds only, yet
// the firing order below is expected of the three types alike.
void EpollEventDispatcherTest::timersFireInOrderAndOnTime_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::newRow("precise") << Qt::PreciseTimer;
    QTest::newRow("coarse") << Qt::CoarseTimer;
    QTest::newRow("very coarse") << Qt::VeryCoarseTimer;
}

void EpollEventDispatcherTest::timersFireInOrderAndOnTime()
{
    QFETCH(Qt::TimerType, type);
    // Started out of order; due ones of equal time fire in the order started.
    const QList<int> intervals = {120, 40, 0, 80, 40};
    QList<int> fired;
    QList<qint64> firedAt;
    QElapsedTimer clock;
    clock.start();
    // Held by pointer because a QTimer cannot be moved when the vector grows. Declared after the
    // lists and the clock, the timers are destroyed before the things their handlers refer to.
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int i = 0; i < intervals.size(); ++i) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(type);
        // The index is copied, since the loop variable is gone by the time the timer fires; the
        // rest is captured by reference and outlives the timers.
        connect(timer.get(), &QTimer::timeout, this, [&, i] {
            fired.append(i);
            firedAt.append(clock.elapsed());
        });
        timer->start(intervals.at(i));
        timers.push_back(std::move(timer));
    }
    QTRY_COMPARE_WITH_TIMEOUT(fired.size(), intervals.size(), 5000);
    // Positions in intervals, not times: 0 ms is at index 2, the two 40 ms timers are at 1 and 4
    // in the order started, 80 ms is at 3 and 120 ms at 0.
    QCOMPARE(fired, (QList<int>{2, 1, 4, 3, 0}));
    for (int i = 0; i < fired.size(); ++i) {
        const int interval = intervals.at(fired.at(i));
        // Never early; late only by what a busy machine makes of it.
        if (type == Qt::PreciseTimer)
            QVERIFY2(firedAt.at(i) >= interval, qPrintable(QString::number(firedAt.at(i))));
        // A whole second of slack also leaves room for a very coarse timer held back to the next
        // full second: 40 ms may come as late as 1039.
        QVERIFY2(firedAt.at(i) < interval + 1000, qPrintable(QString::number(firedAt.at(i))));
    }
}

void EpollEventDispatcherTest::repeatingTimersKeepTheirPaceAndStop()
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    int ticks = 0;
    QElapsedTimer clock;
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++ticks == 5)
            timer.stop(); // killed from its own handler
    });
    // Started before the timer, so the time measured is never shorter than the time the timer ran.
    clock.start();
    timer.start(20);
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 5, 5000);
    // Five ticks of 20 ms make 100 ms. Less would mean that some tick came early.
    QVERIFY(clock.elapsed() >= 100);
    // Time for about five more ticks, so a timer that was stopped in name only would push the
    // count past 5.
    QTest::qWait(100);
    QCOMPARE(ticks, 5);
    QVERIFY(!timer.isActive());
}

void EpollEventDispatcherTest::timersChangedFromHandlers()
{
    // One handler kills a timer due in the same turn, restarts another and
    // deletes a third's owner: none of those fire now, and nothing crashes.
    QTimer first, killed, restarted;
    // The owner is deleted inside a handler and takes its child timer with it, so the dispatcher
    // loses a due timer while it is still working through that turn.
    auto *owner = new QObject;
    auto *ownedTimer = new QTimer(owner);
    QList<QString> fired;
    for (QTimer *timer : {&first, &killed, &restarted, ownedTimer})
        timer->setSingleShot(true);
    connect(&first, &QTimer::timeout, this, [&] {
        fired.append("first");
        killed.stop();
        // Starting a running timer again drops its old deadline: it is now due 60 ms from here and
        // no longer in this turn.
        restarted.start(60);
        delete owner;
    });
    connect(&killed, &QTimer::timeout, this, [&] { fired.append("killed"); });
    connect(&restarted, &QTimer::timeout, this, [&] { fired.append("restarted"); });
    connect(ownedTimer, &QTimer::timeout, this, [&] { fired.append("owned"); });
    // Started first, so that among timers of equal interval it also fires first and can act on the
    // other three before their turn.
    first.start(10);
    killed.start(10);
    restarted.start(10);
    ownedTimer->start(10);
    QTest::qSleep(30); // all four are due when the loop next looks
    QTRY_COMPARE_WITH_TIMEOUT(fired.size(), 2, 5000);
    // The restarted timer comes some 60 ms after the first, so a wrong "killed" or "owned" would
    // already stand in the list before it and break the comparison.
    QCOMPARE(fired, (QList<QString>{"first", "restarted"}));
}

void EpollEventDispatcherTest::timerBookkeeping()
{
    QObject owner;
    const int slow = owner.startTimer(5000, Qt::CoarseTimer);
    const int fast = owner.startTimer(50, Qt::PreciseTimer);
    QVERIFY(slow > 0 && fast > 0);
    const auto timers = dispatcher()->registeredTimers(&owner);
    QCOMPARE(timers.size(), 2);
    // The entries are told apart by their id, so the test does not depend on the order in which
    // the dispatcher lists them.
    for (const auto &info : timers) {
        QVERIFY(info.timerId == slow || info.timerId == fast);
        QCOMPARE(info.interval, info.timerId == slow ? 5000 : 50);
        QCOMPARE(info.timerType, info.timerId == slow ? Qt::CoarseTimer : Qt::PreciseTimer);
    }
    const int left = dispatcher()->remainingTime(slow);
    // Up to a second may pass on a busy machine between starting the timer and asking; more than
    // the full interval can never remain.
    QVERIFY2(left > 4000 && left <= 5000, qPrintable(QString::number(left)));
    owner.killTimer(fast);
    // -1 is the answer for an id that is no longer registered, as distinct from 0 for a timer that
    // is due.
    QCOMPARE(dispatcher()->remainingTime(fast), -1);
    QCOMPARE(dispatcher()->registeredTimers(&owner).size(), 1);
    // True because the slow timer was still there to remove. The same call two lines on finds
    // nothing left for this owner and returns false.
    QVERIFY(dispatcher()->unregisterTimers(&owner));
    QVERIFY(dispatcher()->registeredTimers(&owner).isEmpty());
    QVERIFY(!dispatcher()->unregisterTimers(&owner));
}

void EpollEventDispatcherTest::zeroTimersRunOnTheNextTurn()
{
    int shots = 0;
    QTimer::singleShot(0, this, [&] { ++shots; });
    QTimer repeating;
    int turns = 0;
    connect(&repeating, &QTimer::timeout, this, [&] {
        if (++turns == 10)
            repeating.stop();
    });
    repeating.start(0);
    QCOMPARE(shots, 0); // never from within the call that starts it
    QTRY_COMPARE_WITH_TIMEOUT(turns, 10, 5000);
    // Ten turns of the repeating timer have passed, and the single shot has run in just one of
    // them.
    QCOMPARE(shots, 1);
}

void EpollEventDispatcherTest::socketNotifiersFire()
{
    // Declared before the notifiers, so that they are destroyed, and stop watching, before the
    // descriptors are closed.
    SocketPair pair;
    QSocketNotifier reader(pair.ends[0], QSocketNotifier::Read);
    // A second notifier on the same descriptor. Epoll keeps one registration for a descriptor, so
    // reading and writing have to share it, and switching one off must leave the other working.
    QSocketNotifier writer(pair.ends[0], QSocketNotifier::Write);
    QSignalSpy readable(&reader, &QSocketNotifier::activated);
    QSignalSpy writable(&writer, &QSocketNotifier::activated);
    // Writable at once; reading waits for bytes.
    QVERIFY(writable.wait(5000));
    QCOMPARE(readable.count(), 0);
    writer.setEnabled(false);
    QTest::qWait(50);
    // Forgets the activations counted so far, so that the next 50 ms show only what a disabled
    // notifier does.
    writable.clear();
    QTest::qWait(50);
    QCOMPARE(writable.count(), 0); // disabled, it stays quiet

    QCOMPARE(::write(pair.ends[1], "x", 1), 1);
    QVERIFY(readable.wait(5000));
    char byte = 0;
    QCOMPARE(::read(pair.ends[0], &byte, 1), 1);
    QCOMPARE(byte, 'x');
    readable.clear();
    QTest::qWait(50);
    QCOMPARE(readable.count(), 0); // read empty: level-triggered, so quiet again

    // The peer's close wakes the reader, which reads the end of the stream.
    ::close(pair.ends[1]);
    // Tells the destructor that this end is closed already.
    pair.ends[1] = -1;
    QVERIFY(readable.wait(5000));
    // Zero is the end of the stream; an empty but open socket would give -1 here.
    QCOMPARE(::read(pair.ends[0], &byte, 1), 0);
}

void EpollEventDispatcherTest::exceptionNotifierFiresOnUrgentData()
{
    TcpPair pair;
    QVERIFY(pair.client >= 0 && pair.server >= 0);
    QSocketNotifier urgent(pair.server, QSocketNotifier::Exception);
    QSignalSpy activated(&urgent, &QSocketNotifier::activated);
    QTest::qWait(50);
    QCOMPARE(activated.count(), 0);
    // TCP sends this byte as urgent data, which epoll reports as a priority event apart from
    // ordinary readable bytes.
    QCOMPARE(::send(pair.client, "!", 1, MSG_OOB), 1);
    QVERIFY(activated.wait(5000));
}

void EpollEventDispatcherTest::postedEventsAndDeferredDeletes()
{
    PostedEventCounter counter;
    for (int i = 0; i < 3; ++i)
        QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    int queued = 0;
    QMetaObject::invokeMethod(
        this, [&] { ++queued; }, Qt::QueuedConnection);
    // Turns null by itself when the object is deleted, which is how the test sees the deletion
    // happen.
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    // Posting only queues: nothing may have been delivered or deleted until the loop turns.
    QCOMPARE(counter.received, 0);
    QVERIFY(doomed);
    QTRY_COMPARE_WITH_TIMEOUT(counter.received, 3, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(queued, 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(doomed.isNull(), 5000);

    // Deleted once its loop returns, as under any dispatcher.
    QEventLoop loop;
    QPointer<QObject> inLoop = new QObject;
    QTimer::singleShot(0, &loop, [&] {
        inLoop->deleteLater();
        loop.quit();
    });
    loop.exec();
    QTRY_VERIFY_WITH_TIMEOUT(inLoop.isNull(), 5000);
}

void EpollEventDispatcherTest::postsFromAnotherThreadWakeTheLoop()
{
    PostedEventCounter counter;
    QEventLoop loop;
    std::unique_ptr<QThread> poster(QThread::create([&] {
        QThread::msleep(50); // the loop is asleep by then
        QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
        // Posted after the counter's event and to the same thread, so it is handled after it: once
        // exec() returns, the event has been counted.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    }));
    poster->start();
    QTimer guard;
    guard.setSingleShot(true);
    // Ends the loop with 1 where the poster's quit ends it with 0, so the result of exec() tells a
    // wake-up from a timeout.
    connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(1); });
    guard.start(5000);
    QCOMPARE(loop.exec(), 0);
    // The thread uses the counter and the loop by reference, so it has to end before they go out
    // of scope.
    QVERIFY(poster->wait(5000));
    QCOMPARE(counter.received, 1);
}

void EpollEventDispatcherTest::wakeUpFromASignalHandler()
{
    // The signal is taken by another thread, so the loop's own wait is not
    // interrupted by it: only the handler's wakeUp() can end that wait.
    signalTarget = dispatcher();
    struct sigaction action = {}, previous = {};
    action.sa_handler = wakeTheLoop;
    sigemptyset(&action.sa_mask);
    QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);
    bool gaveUp = false;
    QTimer guard; // fails the test rather than hanging it
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [&] { gaveUp = true; });
    guard.start(5000);
    // Clears what is already queued, so that a leftover event does not end the wait in place of
    // the signal.
    QCoreApplication::sendPostedEvents();
    const int before = handledSignals;
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the loop sleeps by then
        ::pthread_kill(::pthread_self(), SIGUSR1);
    });
    // A wait may also end for some other reason, so the loop goes round until the handler has run
    // or the guard has fired.
    while (handledSignals == before && !gaveUp)
        dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    // Joined before the old action is put back: a SIGUSR1 arriving after that would meet the
    // default action, which ends the process. A thread not joined would also terminate the program
    // when destroyed.
    raiser.join();
    sigaction(SIGUSR1, &previous, nullptr);
    QVERIFY(!gaveUp);
    QCOMPARE(handledSignals, before + 1);
}

void EpollEventDispatcherTest::signalsQuitTheApplication()
{
    // The programs' own signal path: the handler writes a socket that a
    // notifier watches.
    quitOnSignals(*QCoreApplication::instance());
    // Sent from a timer, so that the signal arrives when exec() is already running and has a loop
    // to quit.
    QTimer::singleShot(20, this, [] { ::kill(::getpid(), SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
    guard.start(5000);
    // 0 comes from the signal's quit, 1 from the guard after five seconds.
    QCOMPARE(QCoreApplication::exec(), 0);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
}

void EpollEventDispatcherTest::processesRunToTheirEnd()
{
    QProcess process;
    // The shell waits for a line on its input, so it cannot finish before the test writes one and
    // then waits on this spy.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("read x; echo got $x")});
    QVERIFY(process.waitForStarted(5000));
    process.write("it\n");
    process.closeWriteChannel();
    // Turns the event loop, so writing the input, collecting the output and noticing the exit go
    // through the dispatcher's notifiers.
    QVERIFY(finished.wait(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("got it\n"));
}

void EpollEventDispatcherTest::idleLoopSleeps()
{
    // A watched socket with nothing to read and one timer 300 ms away: the
    // loop wakes for the timer and for nothing else.
    SocketPair pair;
    QSocketNotifier reader(pair.ends[0], QSocketNotifier::Read);
    // Lets the new notifier and anything left from earlier settle before the counting begins.
    QTest::qWait(20);
    QCoreApplication::sendPostedEvents();
    bool fired = false;
    QTimer::singleShot(300, Qt::CoarseTimer, this, [&] { fired = true; });
    const quint64 before = dispatcher()->wakeUps();
    // Turns the loop by hand, with each pass allowed to block, so a pass that ends without cause
    // shows in the count.
    while (!fired)
        dispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
    // One wake-up is the timer's; a second is tolerated. A loop that polled would count far more
    // in 300 ms.
    QVERIFY2(dispatcher()->wakeUps() - before <= 2,
             qPrintable(QString::number(dispatcher()->wakeUps() - before)));
}

// Written out in place of a Qt Test macro because Qt accepts a dispatcher of the program's own
// only before the application object is created. Without one the tests would run on Qt's default
// loop, so a failed install ends the program with an error.
int main(int argc, char *argv[])
{
    if (!EpollEventDispatcher::install())
        return 1;
    QCoreApplication app(argc, argv);
    EpollEventDispatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "EpollEventDispatcherTest.moc"
