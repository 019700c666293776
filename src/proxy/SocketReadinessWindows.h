// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/SocketReadinessEngine.h"

#include <unordered_map>

// Windows' readiness: each socket's network events (WSAEventSelect) signal
// an event of its own, which a QWinEventNotifier waits for.
class SocketReadinessWindows : public SocketReadinessEngine
{
public:
    SocketReadinessWindows(QObject *owner, Deliver deliver);
    ~SocketReadinessWindows() override;

    bool watch(int descriptor, Id id) override;
    void forget(Id id) override;

private:
    struct Watch;
    void onSignalled(Id id);

    QObject *m_owner;
    Deliver m_deliver;
    std::unordered_map<Id, std::unique_ptr<Watch>> m_watches;
};
