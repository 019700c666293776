// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/SocketReadinessEngine.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <winsock2.h>

// Windows' readiness: every watched socket's network events come as messages
// (WSAAsyncSelect) to one message-only window of the loop's thread. Each
// message costs one fetch from the thread's queue: no event object, no wait
// registration and no enumeration per socket. The window only notes what came;
// the watchers hear of it from one posted call, so the loop's other posted
// work (a quit among it) takes its turn between batches.
class SocketReadinessWindows : public SocketReadinessEngine
{
public:
    SocketReadinessWindows(QObject *owner, Deliver deliver);
    ~SocketReadinessWindows() override;

    bool watch(int descriptor, Id id) override;
    void forget(Id id) override;

private:
    struct Watch
    {
        SOCKET socket = INVALID_SOCKET;
        // The message this watch's events come as: a socket closed and its
        // handle reused cannot take the old one's messages still queued.
        UINT message = 0;
        std::uint32_t ready = 0;    // Ready bits not yet delivered
        bool closedCleanly = false; // an FD_CLOSE without error, to confirm
    };

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
    void onNetworkEvent(SOCKET socket, UINT message, LPARAM info);
    void deliverPending();

    QObject *m_owner;
    Deliver m_deliver;
    HWND m_window = nullptr;
    std::unordered_map<Id, Watch> m_watches;
    std::unordered_map<SOCKET, Id> m_bySocket;
    UINT m_nextMessage;
    std::vector<Id> m_pending; // watches with undelivered events, in arrival order
    bool m_deliveryPosted = false;
};
