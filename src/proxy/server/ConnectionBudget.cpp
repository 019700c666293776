// SPDX-License-Identifier: MIT

#include "proxy/server/ConnectionBudget.h"

#include "common/DescriptorLimit.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace {
// Descriptors kept for the program itself: the event loop, D-Bus, the window
// system, listening sockets and the console.
constexpr long reserve = 32;
} // namespace

ConnectionBudget::ConnectionBudget(int capacity, QObject *parent)
    : QObject(parent)
    , m_capacity(std::max(1, capacity))
{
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

void ConnectionBudget::giveBack(int count)
{
    m_inUse = std::max(0, m_inUse - count);
    emit returned();
}
