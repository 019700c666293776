// SPDX-License-Identifier: MIT

#include "proxy/upstream/FetchDeadlines.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimerEvent>

namespace {

FetchDeadlines *current = nullptr;

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

FetchDeadlines::Entry::~Entry()
{
    if (m_listed && current)
        current->remove(*this);
}

FetchDeadlines &FetchDeadlines::instance()
{
    // Made anew should a fetch outlive the application's list.
    if (!current)
        current = new FetchDeadlines(QCoreApplication::instance());
    return *current;
}

FetchDeadlines::FetchDeadlines(QObject *parent)
    : QObject(parent)
{
}

FetchDeadlines::~FetchDeadlines()
{
    if (current == this)
        current = nullptr;
    // Whoever is still listed is left without a limit rather than pointing here.
    while (m_first)
        unlink(*m_first);
}

void FetchDeadlines::add(Entry &entry, std::chrono::milliseconds within)
{
    if (entry.m_listed)
        unlink(entry);
    const qint64 now = nowMs();
    entry.m_due = now + within.count();
    entry.m_listed = true;
    // From the back: with one time limit for all, the newest is due last.
    Entry *before = m_last;
    while (before && before->m_due > entry.m_due)
        before = before->m_previous;
    entry.m_previous = before;
    entry.m_next = before ? before->m_next : m_first;
    (entry.m_next ? entry.m_next->m_previous : m_last) = &entry;
    (before ? before->m_next : m_first) = &entry;
    if (m_first == &entry)
        arm(now);
}

void FetchDeadlines::remove(Entry &entry)
{
    if (!entry.m_listed)
        return;
    unlink(entry);
    // An armed timer for a fetch that has ended fires early and is armed
    // again then; only an empty list leaves nothing armed.
    if (!m_first)
        m_timer.stop();
}

void FetchDeadlines::unlink(Entry &entry)
{
    (entry.m_previous ? entry.m_previous->m_next : m_first) = entry.m_next;
    (entry.m_next ? entry.m_next->m_previous : m_last) = entry.m_previous;
    entry.m_previous = entry.m_next = nullptr;
    entry.m_listed = false;
}

void FetchDeadlines::arm(qint64 now)
{
    if (!m_first) {
        m_timer.stop();
        return;
    }
    if (m_timer.isActive() && m_timerDue <= m_first->m_due)
        return;
    m_timerDue = m_first->m_due;
    m_timer.start(int(qMax<qint64>(m_timerDue - now, 0)), Qt::PreciseTimer, this);
}

void FetchDeadlines::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId())
        return;
    m_timer.stop();
    // Each entry is taken off before it hears of its limit, and may end
    // others as it does: the list is read anew for each.
    qint64 now = nowMs();
    while (m_first && m_first->m_due <= now) {
        Entry &due = *m_first;
        unlink(due);
        due.onDeadline();
        now = nowMs();
    }
    arm(now);
}
