// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/SocketReadiness.h"

#include <QtGlobal>

#include <cstdint>
#include <memory>

// One TCP connection to a port on 127.0.0.1 and its watch for readiness,
// closed with the object. Whoever holds it hears of its events: the fetch
// that uses it, or the pool that keeps it idle between two fetches.
class UpstreamConnection final : private ReadinessWatcher
{
public:
    class Holder
    {
    public:
        virtual void onConnectionReady(UpstreamConnection &connection, std::uint32_t events) = 0;

    protected:
        ~Holder() = default;
    };

    // Starts connecting; null on failure, with the cause in errno.
    static std::unique_ptr<UpstreamConnection> open(quint16 port, Holder *holder);
    ~UpstreamConnection() override;
    UpstreamConnection(const UpstreamConnection &) = delete;
    UpstreamConnection &operator=(const UpstreamConnection &) = delete;

    int socket() const { return m_socket; }
    quint16 port() const { return m_port; }
    SocketReadiness::Id watch() const { return m_watch; }
    void setHolder(Holder *holder) { m_holder = holder; }

private:
    UpstreamConnection(int socket, quint16 port, Holder *holder);
    void onReadiness(std::uint32_t events) override;

    int m_socket;
    quint16 m_port;
    Holder *m_holder;
    SocketReadiness::Id m_watch = 0;
};
