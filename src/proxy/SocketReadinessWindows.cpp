// SPDX-License-Identifier: MIT

#include "proxy/SocketReadiness.h"

#include "proxy/SocketCalls.h"

#include <QCoreApplication>
#include <QWinEventNotifier>

#include <winsock2.h>

namespace {
SocketReadiness *current = nullptr;

// The network events of one enumeration, as the Ready bits epoll would give.
std::uint32_t readyBits(const WSANETWORKEVENTS &events)
{
    std::uint32_t ready = 0;
    if (events.lNetworkEvents & FD_READ)
        ready |= events.iErrorCode[FD_READ_BIT] ? Ready::Error : Ready::In;
    if (events.lNetworkEvents & FD_WRITE)
        ready |= events.iErrorCode[FD_WRITE_BIT] ? Ready::Error : Ready::Out;
    if (events.lNetworkEvents & FD_CONNECT)
        ready |= events.iErrorCode[FD_CONNECT_BIT] ? Ready::Error | Ready::HangUp : Ready::Out;
    if (events.lNetworkEvents & FD_CLOSE) {
        // A graceful close is the peer's end of stream; anything else a reset.
        ready |= Ready::In | Ready::ReadHangUp;
        if (events.iErrorCode[FD_CLOSE_BIT])
            ready |= Ready::HangUp | Ready::Error;
    }
    return ready;
}

// Whether a connection whose end FD_CLOSE reported as graceful was reset:
// Wine reports a reset so, and a reset that comes after a graceful close
// (the answer to a write the peer no longer reads) too. A send of no bytes
// puts nothing on the wire and fails only on a connection that is gone.
bool wasReset(SOCKET socket)
{
    if (::send(socket, "", 0, 0) != SOCKET_ERROR)
        return false;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}
} // namespace

struct SocketReadiness::Watch
{
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
    QWinEventNotifier *notifier = nullptr;
    ReadinessWatcher *watcher = nullptr;
};

SocketReadiness &SocketReadiness::instance()
{
    // Made anew should a connection outlive the application's set.
    if (!current)
        current = new SocketReadiness(QCoreApplication::instance());
    return *current;
}

SocketReadiness::SocketReadiness(QObject *parent)
    : QObject(parent)
{
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(0);
    connect(&m_resumeTimer, &QTimer::timeout, this, &SocketReadiness::resumeWaiting);
}

SocketReadiness::~SocketReadiness()
{
    if (current == this)
        current = nullptr;
    for (auto &[id, watch] : m_watchers) {
        delete watch->notifier;
        ::WSACloseEvent(watch->event);
    }
}

SocketReadiness::Id SocketReadiness::watch(int descriptor, ReadinessWatcher *watcher)
{
    auto watch = std::make_unique<Watch>();
    watch->socket = SOCKET(unsigned(descriptor));
    watch->watcher = watcher;
    watch->event = ::WSACreateEvent();
    if (watch->event == WSA_INVALID_EVENT)
        return 0;
    // Also cancels what an accepted socket took from its listener's
    // notifier, and keeps the socket non-blocking.
    if (::WSAEventSelect(watch->socket, watch->event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) !=
        0) {
        ::WSACloseEvent(watch->event);
        return 0;
    }
    const Id id = m_nextId++;
    watch->notifier = new QWinEventNotifier(watch->event, this);
    connect(watch->notifier, &QWinEventNotifier::activated, this, [this, id] { onSignalled(id); });
    m_watchers.emplace(id, std::move(watch));
    return id;
}

void SocketReadiness::forget(Id id)
{
    const auto found = m_watchers.find(id);
    if (found == m_watchers.end())
        return;
    // Forgotten from within its own notifier's signal, perhaps: the notifier
    // goes once the loop is back, and the event with it.
    QWinEventNotifier *notifier = found->second->notifier;
    const WSAEVENT event = found->second->event;
    notifier->setEnabled(false);
    connect(notifier, &QObject::destroyed, [event] { ::WSACloseEvent(event); });
    notifier->deleteLater();
    m_watchers.erase(found);
}

void SocketReadiness::resumeSoon(Id id)
{
    m_resuming.push_back(id);
    if (!m_resumeTimer.isActive())
        m_resumeTimer.start();
}

void SocketReadiness::onSignalled(Id id)
{
    const auto found = m_watchers.find(id);
    if (found == m_watchers.end())
        return;
    // Reads the recorded events and resets the event in one call.
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(found->second->socket, found->second->event, &events) != 0)
        return;
    // Linux tells of a reset (EPOLLHUP) whatever came before it.
    if ((events.lNetworkEvents & FD_CLOSE) && events.iErrorCode[FD_CLOSE_BIT] == 0 &&
        wasReset(found->second->socket))
        events.iErrorCode[FD_CLOSE_BIT] = WSAECONNRESET;
    if ((events.lNetworkEvents & FD_CONNECT) && events.iErrorCode[FD_CONNECT_BIT])
        SocketCalls::keepConnectError(int(found->second->socket),
                                      events.iErrorCode[FD_CONNECT_BIT]);
    if (const std::uint32_t ready = readyBits(events))
        deliver(id, ready);
}

void SocketReadiness::deliver(Id id, std::uint32_t events)
{
    const auto found = m_watchers.find(id);
    if (found != m_watchers.end())
        found->second->watcher->onReadiness(events);
}

void SocketReadiness::resumeWaiting()
{
    std::vector<Id> resuming;
    resuming.swap(m_resuming);
    for (const Id id : resuming)
        deliver(id, Ready::In);
}
