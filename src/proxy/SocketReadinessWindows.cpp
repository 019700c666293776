// SPDX-License-Identifier: MIT

#include "proxy/SocketReadinessWindows.h"

#include "proxy/SocketCallsWindows.h"
#include "proxy/SocketReadiness.h"

#include <QWinEventNotifier>

#include <winsock2.h>

namespace {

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

struct SocketReadinessWindows::Watch
{
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
    QWinEventNotifier *notifier = nullptr;
};

std::unique_ptr<SocketReadinessEngine> SocketReadinessEngine::create(QObject *owner,
                                                                     Deliver deliver)
{
    return std::make_unique<SocketReadinessWindows>(owner, std::move(deliver));
}

SocketReadinessWindows::SocketReadinessWindows(QObject *owner, Deliver deliver)
    : m_owner(owner)
    , m_deliver(std::move(deliver))
{
}

SocketReadinessWindows::~SocketReadinessWindows()
{
    for (auto &[id, watch] : m_watches) {
        delete watch->notifier;
        ::WSACloseEvent(watch->event);
    }
}

bool SocketReadinessWindows::watch(int descriptor, Id id)
{
    auto watch = std::make_unique<Watch>();
    watch->socket = SOCKET(unsigned(descriptor));
    watch->event = ::WSACreateEvent();
    if (watch->event == WSA_INVALID_EVENT)
        return false;
    // Also cancels what an accepted socket took from its listener's
    // notifier, and keeps the socket non-blocking.
    if (::WSAEventSelect(watch->socket, watch->event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) !=
        0) {
        ::WSACloseEvent(watch->event);
        return false;
    }
    watch->notifier = new QWinEventNotifier(watch->event, m_owner);
    QObject::connect(watch->notifier, &QWinEventNotifier::activated, m_owner,
                     [this, id] { onSignalled(id); });
    m_watches.emplace(id, std::move(watch));
    return true;
}

void SocketReadinessWindows::forget(Id id)
{
    const auto found = m_watches.find(id);
    if (found == m_watches.end())
        return;
    // Forgotten from within its own notifier's signal, perhaps: the notifier
    // goes once the loop is back, and the event with it.
    QWinEventNotifier *notifier = found->second->notifier;
    const WSAEVENT event = found->second->event;
    notifier->setEnabled(false);
    QObject::connect(notifier, &QObject::destroyed, [event] { ::WSACloseEvent(event); });
    notifier->deleteLater();
    m_watches.erase(found);
}

void SocketReadinessWindows::onSignalled(Id id)
{
    const auto found = m_watches.find(id);
    if (found == m_watches.end())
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
        m_deliver(id, ready);
}
