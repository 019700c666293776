// SPDX-License-Identifier: MIT

#pragma once

#include <QAbstractEventDispatcher>
#include <QList>

#include <atomic>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

// The event loop of the headless programs on one epoll set: each turn makes
// one epoll_wait, whose time-out is the next timer's, instead of a poll over
// every watched descriptor followed by the reads of whatever woke it. Socket
// notifiers are level-triggered entries of the set, timers live in an ordered
// queue, and a wake-up is an eventfd that is written only while the loop
// sleeps. Descriptors can also be watched directly, without a notifier, by one
// sink (the relay's sockets). Only wakeUp() and interrupt() may be called from other threads or
// from a signal handler.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    // Takes the readiness of directly watched descriptors.
    class DirectSink
    {
    public:
        virtual void onDirectEvents(std::uint64_t key, std::uint32_t events) = 0;

    protected:
        ~DirectSink() = default;
    };

    // Keys of direct watches are below this.
    static constexpr std::uint64_t maxDirectKey = std::uint64_t(1) << 62;

    // Nullptr when the kernel gives no epoll set or eventfd.
    static EpollEventDispatcher *create();
    // Makes one the main thread's dispatcher; call before the QCoreApplication
    // is made. False when none could be made: Qt's own is used then.
    static bool install();
    ~EpollEventDispatcher() override;

    // The current thread's dispatcher, when it is one of these.
    static EpollEventDispatcher *current();

    void setDirectSink(DirectSink *sink) { m_sink = sink; }
    // Adds the descriptor with these epoll events (EPOLLET and the like
    // included); false with errno set when epoll refuses it. Closing the
    // descriptor takes it out again.
    bool watchDirectly(int descriptor, std::uint32_t events, std::uint64_t key);

    // How many times the loop has come back from waiting: a measure of
    // wake-ups for tests and diagnostics.
    quint64 wakeUps() const { return m_wakeUps; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    // The notifiers of one descriptor, one for each kind.
    struct Watched
    {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
        // epoll cannot watch it (a regular file): it counts as always ready,
        // as poll() would report it.
        bool alwaysReady = false;
    };
    struct Timer
    {
        QObject *object;
        qint64 intervalMs;
        Qt::TimerType type;
        qint64 dueNs;
        quint64 order; // registration order breaks ties and tells reused ids apart
        bool firing = false;
    };
    using QueueEntry = std::tuple<qint64, quint64, int>; // due, order, id

    EpollEventDispatcher(int epoll, int wakeFd);

    static std::uint32_t epollEvents(const Watched &watched);
    void updateWatch(int descriptor, Watched &watched, bool added);
    int waitTimeoutMs();
    int waitForEvents(bool excludeNotifiers, int timeoutMs);
    void dispatchNotifiers(int descriptor, std::uint32_t events);
    int activateAlwaysReady();
    int activateTimers();
    void forgetTimer(std::unordered_map<int, Timer>::iterator timer);
    void drainWakeUps();

    int m_epoll = -1;
    int m_wakeFd = -1;
    DirectSink *m_sink = nullptr;
    std::unordered_map<int, Watched> m_watched;
    int m_alwaysReadyCount = 0;

    std::unordered_map<int, Timer> m_timers;
    std::set<QueueEntry> m_queue;
    std::unordered_map<QObject *, std::vector<int>> m_timersOf;
    quint64 m_nextOrder = 0;

    // A wake-up asked for since the turn began; the eventfd is written only
    // when the loop may be asleep, so a post from the loop itself is free.
    std::atomic<bool> m_wakeRequested{false};
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_interrupted{false};
    quint64 m_wakeUps = 0;
};
