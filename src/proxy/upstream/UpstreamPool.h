// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/upstream/UpstreamConnection.h"

#include <QBasicTimer>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// Idle connections to the served port on 127.0.0.1, kept between fetches so
// that a fetch need not open and close a connection of its own: the relay's
// keep-alive to its service. A connection is kept only once its answer was
// read whole; one that the service closes, or that sends unasked, is closed
// at once. While it holds none, nothing wakes it; while it holds some, one
// timer closes those idle too long.
class UpstreamPool : public QObject, private UpstreamConnection::Holder
{
public:
    // The fetches answered in one turn of the loop come back together, and
    // the requests of the next turn want as many again: a pool that keeps
    // fewer closes connections only to open new ones a moment later. With 64,
    // 256 busy clients made the relay open thousands of connections in 5 s,
    // and a request on a new one waited, up to 0.7 s, for the service to
    // accept it. The pool never holds more than the fetches that were just
    // in flight at once (a new connection is opened only when none is idle),
    // so it costs no descriptor the fetches did not hold a moment before, and
    // the service no connection it was not just serving; 256 bounds that.
    static constexpr int defaultMaxIdle = 256;
    // HTTP servers close idle keep-alive connections after a few seconds
    // (5 s for Apache and Node.js); closing them first here keeps a fetch
    // from meeting a connection just being closed under it.
    static constexpr std::chrono::milliseconds defaultIdleTimeout{2000};

    explicit UpstreamPool(QObject *parent = nullptr, int maxIdle = defaultMaxIdle,
                          std::chrono::milliseconds idleTimeout = defaultIdleTimeout);
    ~UpstreamPool() override;

    // The port that fetches go to now: connections to another are closed and
    // none is kept for them. None: the service has gone, and nothing is kept.
    void serve(std::optional<quint16> port);
    std::optional<quint16> servedPort() const { return m_port; }

    // The connection to port that was idle last, or null; the caller holds
    // it from then on and must set itself as its holder.
    std::unique_ptr<UpstreamConnection> take(quint16 port);
    // A connection whose last answer was read whole and that may carry
    // another: kept idle when it goes to the served port, closed otherwise.
    // When the pool is full, the connection idle longest is closed for it.
    void keep(std::unique_ptr<UpstreamConnection> connection);

    int idleCount() const { return int(m_idle.size()); }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct Idle
    {
        std::unique_ptr<UpstreamConnection> connection;
        qint64 since; // steady milliseconds
    };

    void onConnectionReady(UpstreamConnection &connection, std::uint32_t events) override;
    void closeAll();
    void closeExpired();
    void armTimer();

    const int m_maxIdle;
    const std::chrono::milliseconds m_idleTimeout;
    std::optional<quint16> m_port;
    std::vector<Idle> m_idle; // the one idle longest first
    QBasicTimer m_timer;
};
