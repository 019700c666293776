// SPDX-License-Identifier: MIT

#include "proxy/server/ConnectionBudget.h"

#include "common/DescriptorLimit.h"
#include "common/FreedMemory.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace {
// Descriptors kept for the program itself: the event loop, D-Bus, the window
// system, listening sockets and the console.
constexpr long reserve = 32;
// A flood of connections leaves the heap at its peak after they end. Once
// this many have gone, and at least half of the peak, the freed memory goes
// back to the system a moment later, when the rest of the burst has ended.
constexpr int largeDrop = 512;
constexpr int returnMemoryDelayMs = 1000;
} // namespace

ConnectionBudget::ConnectionBudget(int capacity, QObject *parent)
    : QObject(parent)
    , m_capacity(std::max(1, capacity))
{
    m_returnMemory.setSingleShot(true);
    m_returnMemory.setInterval(returnMemoryDelayMs);
    connect(&m_returnMemory, &QTimer::timeout, this, [this] {
        returnFreedMemory();
        ++m_memoryReturns;
        m_peak = m_inUse;
    });
}

ConnectionBudget::~ConnectionBudget()
{
    for (ReclaimableConnection *connection : m_waiting)
        connection->m_waiting = false;
}

ConnectionBudget *ConnectionBudget::forProcess()
{
    static QPointer<ConnectionBudget> budget;
    if (!budget) {
        budget = new ConnectionBudget(capacityFor(descriptorLimit(), openDescriptorCount()),
                                      QCoreApplication::instance());
    }
    return budget;
}

int ConnectionBudget::capacityFor(long descriptorLimit, int descriptorsOpen)
{
    const long left = descriptorLimit - descriptorsOpen - reserve;
    return int(std::clamp(left / 2, 1L, long(1 << 30)));
}

void ConnectionBudget::take()
{
    ++m_inUse;
    m_peak = std::max(m_peak, m_inUse);
}

void ConnectionBudget::giveBack(int count)
{
    m_inUse = std::max(0, m_inUse - count);
    if (m_peak - m_inUse >= largeDrop && m_inUse <= m_peak / 2 && !m_returnMemory.isActive())
        m_returnMemory.start();
    emit returned();
}

void ConnectionBudget::setWaiting(ReclaimableConnection *connection, bool waiting)
{
    if (connection->m_waiting == waiting)
        return;
    connection->m_waiting = waiting;
    if (waiting)
        connection->m_waitingAt = m_waiting.insert(m_waiting.end(), connection);
    else
        m_waiting.erase(connection->m_waitingAt);
}

bool ConnectionBudget::reclaimOldest()
{
    if (m_waiting.empty())
        return false;
    ReclaimableConnection *oldest = m_waiting.front();
    setWaiting(oldest, false);
    ++m_reclaimed;
    oldest->reclaim();
    return true;
}
