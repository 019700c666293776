// SPDX-License-Identifier: MIT

#include "common/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What an entry's epoll data says it is: a notifier's descriptor (below
// 2^31), the wake-up eventfd, or a direct watch with its key.
constexpr std::uint64_t wakeKey = std::uint64_t(1) << 62;
constexpr std::uint64_t directBit = std::uint64_t(1) << 63;

// The events that activate each kind of notifier, as poll() reports them to
// Qt's own dispatcher; a hang-up or an error also wakes a writer, which then
// learns of it from its write instead of the loop spinning on it.
constexpr std::uint32_t activating[3] = {
    EPOLLIN | EPOLLHUP | EPOLLERR,  // QSocketNotifier::Read
    EPOLLOUT | EPOLLHUP | EPOLLERR, // QSocketNotifier::Write
    EPOLLPRI,                       // QSocketNotifier::Exception
};

qint64 nowNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr qint64 nsPerMs = 1000000;

} // namespace

EpollEventDispatcher *EpollEventDispatcher::create()
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeKey;
    if (epoll < 0 || wakeFd < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        if (epoll >= 0)
            ::close(epoll);
        if (wakeFd >= 0)
            ::close(wakeFd);
        return nullptr;
    }
    return new EpollEventDispatcher(epoll, wakeFd);
}

bool EpollEventDispatcher::install()
{
    EpollEventDispatcher *dispatcher = create();
    if (!dispatcher)
        return false;
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}

EpollEventDispatcher::EpollEventDispatcher(int epoll, int wakeFd)
    : m_epoll(epoll)
    , m_wakeFd(wakeFd)
{
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_epoll);
    ::close(m_wakeFd);
}

EpollEventDispatcher *EpollEventDispatcher::current()
{
    return qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

bool EpollEventDispatcher::watchDirectly(int descriptor, std::uint32_t events, std::uint64_t key)
{
    Q_ASSERT(key < maxDirectKey);
    epoll_event event{};
    event.events = events;
    event.data.u64 = directBit | key;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    const bool woken = m_wakeRequested.exchange(false);
    QCoreApplication::sendPostedEvents();

    const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents);
    const bool excludeNotifiers = flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    const bool excludeTimers = flags.testFlag(QEventLoop::X11ExcludeTimers);
    if (mayWait && !m_interrupted.load())
        emit aboutToBlock();
    int timeoutMs = 0;
    if (mayWait) {
        // Asleep from here on, as far as wakeUp() knows; a wake-up asked for
        // before this store is seen below, one after it writes the eventfd.
        m_sleeping.store(true);
        if (!m_wakeRequested.load() && !m_interrupted.load() &&
            !(m_alwaysReadyCount > 0 && !excludeNotifiers))
            timeoutMs = excludeTimers ? -1 : waitTimeoutMs();
    }
    const int handled = waitForEvents(excludeNotifiers, timeoutMs);
    m_sleeping.store(false);
    if (timeoutMs != 0)
        ++m_wakeUps;

    int activated = handled;
    if (!excludeNotifiers)
        activated += activateAlwaysReady();
    if (!excludeTimers)
        activated += activateTimers();
    return activated > 0 || woken;
}

int EpollEventDispatcher::waitForEvents(bool excludeNotifiers, int timeoutMs)
{
    if (excludeNotifiers) {
        // Only a wake-up or a timer may end this wait.
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeoutMs) > 0)
            drainWakeUps();
        return 0;
    }
    std::array<epoll_event, 256> events;
    const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), timeoutMs);
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        // epoll_event is packed: its fields are copied, never referenced.
        const std::uint64_t key = events[i].data.u64;
        const std::uint32_t ready = events[i].events;
        if (key == wakeKey) {
            drainWakeUps();
        } else if (key & directBit) {
            if (m_sink)
                m_sink->onDirectEvents(key & ~directBit, ready);
            ++handled;
        } else {
            dispatchNotifiers(int(key), ready);
            ++handled;
        }
    }
    return handled;
}

void EpollEventDispatcher::dispatchNotifiers(int descriptor, std::uint32_t events)
{
    for (int kind = 0; kind < 3; ++kind) {
        // Looked up anew for each kind: the last one's handler may have
        // removed or replaced any of them.
        const auto found = m_watched.find(descriptor);
        if (found == m_watched.end())
            return;
        QSocketNotifier *notifier = found->second.notifiers[kind];
        if (!notifier || !(events & activating[kind]))
            continue;
        QEvent activation(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &activation);
    }
}

int EpollEventDispatcher::activateAlwaysReady()
{
    if (m_alwaysReadyCount == 0)
        return 0;
    std::vector<int> ready;
    for (const auto &[descriptor, watched] : m_watched) {
        if (watched.alwaysReady)
            ready.push_back(descriptor);
    }
    for (const int descriptor : ready)
        dispatchNotifiers(descriptor, EPOLLIN | EPOLLOUT);
    return int(ready.size());
}

void EpollEventDispatcher::drainWakeUps()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
}

void EpollEventDispatcher::wakeUp()
{
    // Safe from any thread and from a signal handler: two atomics and, only
    // when the loop may be waiting, one write.
    if (m_wakeRequested.exchange(true))
        return; // already asked for, and not yet taken
    if (m_sleeping.load()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

std::uint32_t EpollEventDispatcher::epollEvents(const Watched &watched)
{
    std::uint32_t events = 0;
    if (watched.notifiers[QSocketNotifier::Read])
        events |= EPOLLIN;
    if (watched.notifiers[QSocketNotifier::Write])
        events |= EPOLLOUT;
    if (watched.notifiers[QSocketNotifier::Exception])
        events |= EPOLLPRI;
    return events;
}

void EpollEventDispatcher::updateWatch(int descriptor, Watched &watched, bool added)
{
    if (watched.alwaysReady)
        return;
    epoll_event event{};
    event.events = epollEvents(watched);
    event.data.u64 = std::uint64_t(descriptor);
    if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, descriptor, &event) == 0)
        return;
    // A descriptor closed and opened anew under a live notifier has left the
    // set; one still in it from such a past is changed instead.
    if ((added && errno == EEXIST) || (!added && errno == ENOENT)) {
        if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event) == 0)
            return;
    }
    if (errno == EPERM) {
        watched.alwaysReady = true;
        ++m_alwaysReadyCount;
        return;
    }
    qWarning("EpollEventDispatcher: cannot watch descriptor %d: %s", descriptor,
             std::strerror(errno));
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int descriptor = int(notifier->socket());
    const int kind = int(notifier->type());
    if (descriptor < 0 || kind < 0 || kind > 2)
        return;
    auto [found, added] = m_watched.try_emplace(descriptor);
    Watched &watched = found->second;
    if (watched.notifiers[kind] && watched.notifiers[kind] != notifier)
        qWarning("EpollEventDispatcher: a second notifier of one kind for descriptor %d",
                 descriptor);
    watched.notifiers[kind] = notifier;
    updateWatch(descriptor, watched, added);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int descriptor = int(notifier->socket());
    const int kind = int(notifier->type());
    const auto found = m_watched.find(descriptor);
    if (kind < 0 || kind > 2 || found == m_watched.end() ||
        found->second.notifiers[kind] != notifier)
        return;
    Watched &watched = found->second;
    watched.notifiers[kind] = nullptr;
    if (epollEvents(watched) != 0) {
        updateWatch(descriptor, watched, false);
        return;
    }
    if (watched.alwaysReady)
        --m_alwaysReadyCount;
    else
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr); // gone already if closed
    m_watched.erase(found);
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    if (timerId <= 0 || !object)
        return;
    if (const auto old = m_timers.find(timerId); old != m_timers.end())
        forgetTimer(old);
    interval = qMax<qint64>(interval, 0);
    const Timer timer{object, interval, timerType, nowNs() + interval * nsPerMs, m_nextOrder++};
    m_timers.emplace(timerId, timer);
    m_queue.emplace(timer.dueNs, timer.order, timerId);
    m_timersOf[object].push_back(timerId);
}

void EpollEventDispatcher::forgetTimer(std::unordered_map<int, Timer>::iterator timer)
{
    m_queue.erase({timer->second.dueNs, timer->second.order, timer->first});
    const auto owner = m_timersOf.find(timer->second.object);
    if (owner != m_timersOf.end()) {
        std::vector<int> &ids = owner->second;
        for (auto id = ids.begin(); id != ids.end(); ++id) {
            if (*id == timer->first) {
                *id = ids.back();
                ids.pop_back();
                break;
            }
        }
        if (ids.empty())
            m_timersOf.erase(owner);
    }
    m_timers.erase(timer);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    forgetTimer(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const auto owner = m_timersOf.find(object);
    if (owner == m_timersOf.end())
        return false;
    const std::vector<int> ids = std::move(owner->second);
    m_timersOf.erase(owner);
    for (const int id : ids) {
        const auto found = m_timers.find(id);
        if (found == m_timers.end())
            continue;
        m_queue.erase({found->second.dueNs, found->second.order, id});
        m_timers.erase(found);
    }
    return true;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    const auto owner = m_timersOf.find(object);
    if (owner == m_timersOf.end())
        return timers;
    for (const int id : owner->second) {
        const Timer &timer = m_timers.at(id);
        timers.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    }
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    const qint64 left = found->second.dueNs - nowNs();
    if (left <= 0)
        return 0;
    return int(qMin<qint64>((left + nsPerMs - 1) / nsPerMs, INT_MAX));
}

int EpollEventDispatcher::waitTimeoutMs()
{
    // A timer whose handler runs a nested loop does not keep that loop awake.
    for (const auto &[due, order, id] : m_queue) {
        if (m_timers.at(id).firing)
            continue;
        const qint64 left = due - nowNs();
        if (left <= 0)
            return 0;
        // Rounded up: woken early, the loop would only wait again.
        return int(qMin<qint64>((left + nsPerMs - 1) / nsPerMs, INT_MAX));
    }
    return -1;
}

int EpollEventDispatcher::activateTimers()
{
    if (m_queue.empty())
        return 0;
    const qint64 now = nowNs();
    // The timers due now, fixed before any fires: one started or restarted by
    // a handler waits for the next turn, and none fires twice in one.
    std::vector<std::pair<int, quint64>> due;
    for (const auto &[dueNs, order, id] : m_queue) {
        if (dueNs > now)
            break;
        due.emplace_back(id, order);
    }
    int fired = 0;
    for (const auto &[id, order] : due) {
        auto found = m_timers.find(id);
        // Killed meanwhile, or its id given to a new timer.
        if (found == m_timers.end() || found->second.order != order)
            continue;
        Timer &timer = found->second;
        if (timer.firing || timer.dueNs > now)
            continue;
        m_queue.erase({timer.dueNs, timer.order, id});
        // The next time is counted from when this one was due, so a repeating
        // timer keeps its pace; one that fell behind starts again from now.
        timer.dueNs += timer.intervalMs * nsPerMs;
        if (timer.dueNs < now)
            timer.dueNs = now + timer.intervalMs * nsPerMs;
        m_queue.emplace(timer.dueNs, timer.order, id);
        timer.firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
        found = m_timers.find(id);
        if (found != m_timers.end() && found->second.order == order)
            found->second.firing = false;
    }
    return fired;
}
