// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class SocketReadinessEngine;

// What a watched socket is ready for. The values are epoll's (EPOLLIN,
// EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP), which Linux passes on as they are.
namespace Ready {
constexpr std::uint32_t In = 0x001;
constexpr std::uint32_t Out = 0x004;
constexpr std::uint32_t Error = 0x008;
constexpr std::uint32_t HangUp = 0x010;      // both ways closed, or reset
constexpr std::uint32_t ReadHangUp = 0x2000; // the peer has shut its side
} // namespace Ready

// Someone who owns a non-blocking socket watched by SocketReadiness.
class ReadinessWatcher
{
public:
    virtual ~ReadinessWatcher() = default;
    // Ready bits; edge-triggered, so the watcher reads and writes until the
    // socket would block, and hears again only of what comes after that.
    virtual void onReadiness(std::uint32_t events) = 0;
};

// The relay's sockets, set up once and forgotten when they close. What the
// system tells of them comes from one engine per platform
// (SocketReadinessEngine.h): Linux's epoll set, Windows' network events.
class SocketReadiness : public QObject
{
    Q_OBJECT
public:
    using Id = std::uint64_t;

    // The program's one set, made on first use and owned by the application.
    static SocketReadiness &instance();

    // Watches descriptor for input, output and hang-up until forget(); 0 when
    // it cannot (the errno is kept).
    Id watch(int descriptor, ReadinessWatcher *watcher);
    // Call before the descriptor is closed (and never dup() a watched one):
    // events already fetched are dropped.
    void forget(Id id);
    // Delivers Ready::In to the watcher again once the loop has served others:
    // a watcher that stops after a bounded step comes back here.
    void resumeSoon(Id id);

private:
    explicit SocketReadiness(QObject *parent);
    ~SocketReadiness() override;

    void deliver(Id id, std::uint32_t events);
    void resumeWaiting();

    std::unique_ptr<SocketReadinessEngine> m_engine;
    std::unordered_map<Id, ReadinessWatcher *> m_watchers;
    Id m_nextId = 1;
    std::vector<Id> m_resuming;
    QTimer m_resumeTimer;
};
