// SPDX-License-Identifier: MIT

#include "proxy/SocketReadiness.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <sys/epoll.h>
#include <unistd.h>

static_assert(Ready::In == EPOLLIN && Ready::Out == EPOLLOUT && Ready::Error == EPOLLERR &&
              Ready::HangUp == EPOLLHUP && Ready::ReadHangUp == EPOLLRDHUP);

namespace {
SocketReadiness *current = nullptr;
} // namespace

SocketReadiness &SocketReadiness::instance()
{
    // Made anew should a connection outlive the application's set.
    if (!current)
        current = new SocketReadiness(QCoreApplication::instance());
    return *current;
}

SocketReadiness::SocketReadiness(QObject *parent)
    : QObject(parent)
    , m_loopSet(EpollEventDispatcher::current())
{
    if (m_loopSet)
        m_loopSet->setDirectSink(this);
    else
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0) {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SocketReadiness::dispatch);
    }
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(0);
    connect(&m_resumeTimer, &QTimer::timeout, this, &SocketReadiness::resumeWaiting);
}

SocketReadiness::~SocketReadiness()
{
    if (current == this)
        current = nullptr;
    if (m_loopSet && EpollEventDispatcher::current() == m_loopSet)
        m_loopSet->setDirectSink(nullptr);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

SocketReadiness::Id SocketReadiness::watch(int descriptor, ReadinessWatcher *watcher)
{
    const Id id = m_nextId++;
    const std::uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (m_loopSet) {
        if (!m_loopSet->watchDirectly(descriptor, events, id))
            return 0;
    } else {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        if (m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) != 0)
            return 0;
    }
    m_watchers.emplace(id, watcher);
    return id;
}

void SocketReadiness::forget(Id id)
{
    // Closing the descriptor, which the owner does next, takes it out of the
    // set; events of it already fetched find no watcher.
    m_watchers.erase(id);
}

void SocketReadiness::resumeSoon(Id id)
{
    m_resuming.push_back(id);
    if (!m_resumeTimer.isActive())
        m_resumeTimer.start();
}

void SocketReadiness::dispatch()
{
    // One batch per wake-up; what is left keeps the descriptor readable, so
    // the loop comes back after it has served its other sources.
    std::array<epoll_event, 128> events;
    const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 0);
    for (int i = 0; i < count; ++i) {
        // Looked up each time: an earlier event of this batch may have ended
        // this watcher.
        // epoll_event is packed: copy its fields out rather than bind a
        // reference to a misaligned member.
        deliver(events[i].data.u64, events[i].events);
    }
}

void SocketReadiness::onDirectEvents(std::uint64_t key, std::uint32_t events)
{
    deliver(key, events);
}

void SocketReadiness::deliver(Id id, std::uint32_t events)
{
    const auto found = m_watchers.find(id);
    if (found != m_watchers.end())
        found->second->onReadiness(events);
}

void SocketReadiness::resumeWaiting()
{
    std::vector<Id> resuming;
    resuming.swap(m_resuming);
    for (const Id id : resuming) {
        const auto found = m_watchers.find(id);
        if (found != m_watchers.end())
            found->second->onReadiness(Ready::In);
    }
}
