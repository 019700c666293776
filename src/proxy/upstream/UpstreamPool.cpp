// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamPool.h"

#include "proxy/SocketCalls.h"

#include <QDeadlineTimer>
#include <QTimerEvent>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {
qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}
} // namespace

UpstreamPool::UpstreamPool(QObject *parent, int maxIdle, std::chrono::milliseconds idleTimeout)
    : QObject(parent)
    , m_maxIdle(maxIdle)
    , m_idleTimeout(idleTimeout)
{
}

UpstreamPool::~UpstreamPool() = default;

void UpstreamPool::serve(std::optional<quint16> port)
{
    if (port == m_port)
        return;
    m_port = port;
    closeAll();
}

std::unique_ptr<UpstreamConnection> UpstreamPool::take(quint16 port)
{
    if (m_idle.empty() || port != m_port)
        return nullptr;
    std::unique_ptr<UpstreamConnection> connection = std::move(m_idle.back().connection);
    m_idle.pop_back();
    connection->setHolder(nullptr);
    armTimer();
    return connection;
}

void UpstreamPool::keep(std::unique_ptr<UpstreamConnection> connection)
{
    if (!connection || m_maxIdle <= 0 || connection->port() != m_port)
        return; // closed as it goes
    if (int(m_idle.size()) >= m_maxIdle)
        m_idle.erase(m_idle.begin());
    connection->setHolder(this);
    m_idle.push_back(Idle{std::move(connection), nowMs()});
    armTimer();
}

void UpstreamPool::onConnectionReady(UpstreamConnection &connection, std::uint32_t events)
{
    // An idle connection has nothing to say: any byte, its end or a reset
    // closes it. An event for nothing (a resumed read, room to write) keeps it.
    bool closes = events & (Ready::Error | Ready::HangUp | Ready::ReadHangUp);
    if (!closes && (events & Ready::In)) {
        std::array<char, 64> unasked;
        std::ptrdiff_t got;
        do {
            got = SocketCalls::receive(connection.socket(), unasked.data(), unasked.size());
        } while (got < 0 && errno == EINTR);
        closes = !(got < 0 && errno == EAGAIN);
    }
    if (!closes)
        return;
    const auto found = std::find_if(m_idle.begin(), m_idle.end(), [&](const Idle &idle) {
        return idle.connection.get() == &connection;
    });
    if (found != m_idle.end())
        m_idle.erase(found);
    armTimer();
}

void UpstreamPool::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId())
        return;
    m_timer.stop();
    closeExpired();
    armTimer();
}

void UpstreamPool::closeAll()
{
    m_idle.clear();
    armTimer();
}

void UpstreamPool::closeExpired()
{
    // A coarse timer may fire up to 5 % early: what is due by then goes now,
    // rather than a second wake-up a moment later.
    const qint64 now = nowMs() + m_idleTimeout.count() / 20;
    const auto fresh = std::find_if(m_idle.begin(), m_idle.end(), [&](const Idle &idle) {
        return now - idle.since < m_idleTimeout.count();
    });
    m_idle.erase(m_idle.begin(), fresh);
}

void UpstreamPool::armTimer()
{
    if (m_idle.empty()) {
        m_timer.stop();
        return;
    }
    // Armed for the one idle longest; when that one is taken first, the
    // timer fires early and is armed again for the next.
    if (m_timer.isActive())
        return;
    const qint64 due = m_idle.front().since + m_idleTimeout.count();
    m_timer.start(int(qMax<qint64>(due - nowMs(), 0)), this);
}
