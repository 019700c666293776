// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamConnection.h"

#include "proxy/SocketCalls.h"
#include "proxy/SocketSystemHeaders.h"

#include <cerrno>

std::unique_ptr<UpstreamConnection> UpstreamConnection::open(quint16 port, Holder *holder)
{
    const int socket = SocketCalls::openStream(AF_INET);
    if (socket < 0)
        return nullptr;
    std::unique_ptr<UpstreamConnection> connection(new UpstreamConnection(socket, port, holder));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (SocketCalls::connectTo(socket, reinterpret_cast<const sockaddr *>(&address),
                               sizeof address) != 0)
        return nullptr; // closed with the object, errno kept
    connection->m_watch = SocketReadiness::instance().watch(socket, connection.get());
    if (connection->m_watch == 0)
        return nullptr;
    return connection;
}

UpstreamConnection::UpstreamConnection(int socket, quint16 port, Holder *holder)
    : m_socket(socket)
    , m_port(port)
    , m_holder(holder)
{
}

UpstreamConnection::~UpstreamConnection()
{
    const int error = errno; // a failed open reports its own cause
    if (m_watch != 0)
        SocketReadiness::instance().forget(m_watch);
    SocketCalls::closeSocket(m_socket);
    errno = error;
}

void UpstreamConnection::onReadiness(std::uint32_t events)
{
    if (m_holder)
        m_holder->onConnectionReady(*this, events);
}
