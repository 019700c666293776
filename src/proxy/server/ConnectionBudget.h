// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/server/ReclaimableConnection.h"

#include <QObject>
#include <QTimer>

#include <list>

// How many client connections the process holds at once, shared by all its
// listeners. Each client connection needs a second descriptor for its upstream
// fetch, so the process's budget is about half of the descriptors left after a
// reserve for the program's own.
//
// A full budget is shared fairly: the connections that only wait for their
// client are kept in the order they began to wait, and a new client takes
// the place of the one that has waited longest. So idle or half-sent
// connections, from however many addresses, can hold the budget no longer
// than it takes others to arrive; only connections being answered keep a
// new one waiting in the backlog.
class ConnectionBudget : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionBudget(int capacity, QObject *parent = nullptr);
    ~ConnectionBudget() override;

    // The process's budget, sized from RLIMIT_NOFILE when first asked for.
    static ConnectionBudget *forProcess();
    static int capacityFor(long descriptorLimit, int descriptorsOpen);

    int capacity() const { return m_capacity; }
    int inUse() const { return m_inUse; }
    bool exhausted() const { return m_inUse >= m_capacity; }
    // Connections that wait for their clients, and so could make room.
    int waiting() const { return int(m_waiting.size()); }
    // Connections ended to make room for new ones, since the start.
    qint64 reclaimed() const { return m_reclaimed; }
    // Times freed memory went back to the system after a large drop.
    int memoryReturns() const { return m_memoryReturns; }

    void take();
    // Emits returned(): a listener that waits for room can accept again.
    void giveBack(int count);

    // A connection that now waits for its client joins the end of the
    // queue; one that has work to do leaves it. Both are cheap and repeatable.
    void setWaiting(ReclaimableConnection *connection, bool waiting);
    // Ends the connection that has waited longest, whose place comes back
    // at once; false when every connection is busy.
    bool reclaimOldest();

signals:
    void returned();

private:
    int m_capacity;
    int m_inUse = 0;
    // The most connections held since memory was last handed back.
    int m_peak = 0;
    int m_memoryReturns = 0;
    QTimer m_returnMemory;
    qint64 m_reclaimed = 0;
    std::list<ReclaimableConnection *> m_waiting;
};
