// SPDX-License-Identifier: MIT

#pragma once

#include <list>

// A connection that holds a place in the ConnectionBudget and can give it up
// on demand while it only waits for its client: no request begun, a head or
// body still arriving, or kept open between requests.
class ReclaimableConnection
{
public:
    // Ends the connection now; its place goes back to the budget at once.
    virtual void reclaim() = 0;

protected:
    ReclaimableConnection() = default;
    ~ReclaimableConnection() = default;
    ReclaimableConnection(const ReclaimableConnection &) = delete;
    ReclaimableConnection &operator=(const ReclaimableConnection &) = delete;

private:
    friend class ConnectionBudget;
    std::list<ReclaimableConnection *>::iterator m_waitingAt;
    bool m_waiting = false;
};
