// SPDX-License-Identifier: MIT

#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QObject;

// How the system tells SocketReadiness what its sockets are ready for; one
// engine per platform, made by create() in that platform's file.
// Linux (SocketReadinessLinux): one epoll set, so a wake-up costs what is
// ready, not what is open. Under the EpollEventDispatcher that set is the
// loop's own, so a wake-up is one epoll_wait; under another dispatcher it is
// a set of its own, watched through a single notifier.
// Windows (SocketReadinessWindows): every socket's network events come as
// messages (WSAAsyncSelect) to one window of the loop's thread, delivered in
// one posted batch; Winsock posts an event again only after the call that
// would block, which is epoll's edge-triggered contract.
class SocketReadinessEngine
{
public:
    using Id = std::uint64_t;
    // Takes the Ready bits of a watched socket.
    using Deliver = std::function<void(Id id, std::uint32_t events)>;

    // The platform's engine; its notifiers live on owner's thread.
    static std::unique_ptr<SocketReadinessEngine> create(QObject *owner, Deliver deliver);

    virtual ~SocketReadinessEngine() = default;

    // Watches descriptor, edge-triggered, under id; false when it cannot
    // (the errno is kept).
    virtual bool watch(int descriptor, Id id) = 0;
    // Stops watching id; called before its descriptor is closed.
    virtual void forget(Id id) = 0;
};
