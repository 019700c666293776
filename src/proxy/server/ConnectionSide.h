// SPDX-License-Identifier: MIT

#pragma once

#include <QHostAddress>

// Our side of the connection a request came in on, as its session knows it.
// It names the session's socket, so it is read while the handler runs, not
// kept: the connection may be gone by the time an answer comes.
class ConnectionSide
{
public:
    explicit ConnectionSide(int socket)
        : m_socket(socket)
    {
    }

    // The address the client reached us at, the accepted socket's own (an
    // IPv4-mapped IPv6 address as its IPv4 one); null when the system cannot
    // tell. Asked of the system on each call.
    QHostAddress localAddress() const;

private:
    int m_socket;
};
