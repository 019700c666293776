// SPDX-License-Identifier: MIT

#pragma once

#include "common/EpollEventDispatcher.h"
#include "proxy/SocketReadinessEngine.h"

class QSocketNotifier;

// Linux's readiness: the EpollEventDispatcher's own set when it runs the
// loop, else an epoll set of its own behind one notifier.
class SocketReadinessLinux : public SocketReadinessEngine, private EpollEventDispatcher::DirectSink
{
public:
    SocketReadinessLinux(QObject *owner, Deliver deliver);
    ~SocketReadinessLinux() override;

    bool watch(int descriptor, Id id) override;
    void forget(Id id) override;

private:
    void dispatch();
    void onDirectEvents(std::uint64_t key, std::uint32_t events) override;

    Deliver m_deliver;
    EpollEventDispatcher *m_loopSet = nullptr;
    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
};
