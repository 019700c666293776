// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>

// How many client connections the process holds at once, shared by all its
// listeners. Each client connection needs a second descriptor for its upstream
// fetch, so the process's budget is about half of the descriptors left after a
// reserve for the program's own.
class ConnectionBudget : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionBudget(int capacity, QObject *parent = nullptr);

    // The process's budget, sized from RLIMIT_NOFILE when first asked for.
    static ConnectionBudget *forProcess();
    static int capacityFor(long descriptorLimit, int descriptorsOpen);

    int capacity() const { return m_capacity; }
    int inUse() const { return m_inUse; }
    bool exhausted() const { return m_inUse >= m_capacity; }

    void take() { ++m_inUse; }
    // Emits returned(): a listener that waits for room can accept again.
    void giveBack(int count);

signals:
    void returned();

private:
    int m_capacity;
    int m_inUse = 0;
};
