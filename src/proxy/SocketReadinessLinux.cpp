// SPDX-License-Identifier: MIT

#include "proxy/SocketReadinessLinux.h"

#include "proxy/SocketReadiness.h"

#include <QSocketNotifier>

#include <array>
#include <sys/epoll.h>
#include <unistd.h>

static_assert(Ready::In == EPOLLIN && Ready::Out == EPOLLOUT && Ready::Error == EPOLLERR &&
              Ready::HangUp == EPOLLHUP && Ready::ReadHangUp == EPOLLRDHUP);

std::unique_ptr<SocketReadinessEngine> SocketReadinessEngine::create(QObject *owner,
                                                                     Deliver deliver)
{
    return std::make_unique<SocketReadinessLinux>(owner, std::move(deliver));
}

SocketReadinessLinux::SocketReadinessLinux(QObject *owner, Deliver deliver)
    : m_deliver(std::move(deliver))
    , m_loopSet(EpollEventDispatcher::current())
{
    if (m_loopSet)
        m_loopSet->setDirectSink(this);
    else
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0) {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, owner);
        QObject::connect(m_notifier, &QSocketNotifier::activated, owner, [this] { dispatch(); });
    }
}

SocketReadinessLinux::~SocketReadinessLinux()
{
    if (m_loopSet && EpollEventDispatcher::current() == m_loopSet)
        m_loopSet->setDirectSink(nullptr);
    delete m_notifier;
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool SocketReadinessLinux::watch(int descriptor, Id id)
{
    const std::uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (m_loopSet)
        return m_loopSet->watchDirectly(descriptor, events, id);
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return m_epoll >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void SocketReadinessLinux::forget(Id)
{
    // Closing the descriptor, which the owner does next, takes it out of the
    // set.
}

void SocketReadinessLinux::dispatch()
{
    // One batch per wake-up; what is left keeps the descriptor readable, so
    // the loop comes back after it has served its other sources.
    std::array<epoll_event, 128> events;
    const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 0);
    for (int i = 0; i < count; ++i) {
        // epoll_event is packed: copy its fields out rather than bind a
        // reference to a misaligned member.
        m_deliver(events[i].data.u64, events[i].events);
    }
}

void SocketReadinessLinux::onDirectEvents(std::uint64_t key, std::uint32_t events)
{
    m_deliver(key, events);
}
