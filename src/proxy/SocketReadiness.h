// SPDX-License-Identifier: MIT

#pragma once

#include "common/EpollEventDispatcher.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

// Someone who owns a non-blocking socket watched by SocketReadiness.
class ReadinessWatcher
{
public:
    virtual ~ReadinessWatcher() = default;
    // EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP and EPOLLERR bits; edge-triggered,
    // so the watcher reads and writes until the socket would block.
    virtual void onReadiness(std::uint32_t events) = 0;
};

// The relay's sockets in one epoll set: a wake-up costs what is ready, not
// what is open, and a socket is set up once and forgotten when it closes.
// Under the EpollEventDispatcher that set is the loop's own, so a wake-up is
// one epoll_wait; under another dispatcher it is a set of its own, watched
// through a single notifier.
class SocketReadiness : public QObject, private EpollEventDispatcher::DirectSink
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
    // Delivers EPOLLIN to the watcher again once the loop has served others:
    // a watcher that stops after a bounded step comes back here.
    void resumeSoon(Id id);

private:
    explicit SocketReadiness(QObject *parent);
    ~SocketReadiness() override;

    void dispatch();
    void onDirectEvents(std::uint64_t key, std::uint32_t events) override;
    void deliver(Id id, std::uint32_t events);
    void resumeWaiting();

    EpollEventDispatcher *m_loopSet = nullptr;
    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    Id m_nextId = 1;
    std::unordered_map<Id, ReadinessWatcher *> m_watchers;
    std::vector<Id> m_resuming;
    QTimer m_resumeTimer;
};
