// SPDX-License-Identifier: MIT

#pragma once

#include <QHostAddress>

// A TCP socket listening on one address and port with the system's default
// backlog. The port is never shared (SocketCalls::refuseSharing): on Linux
// SO_REUSEPORT stays off and SO_REUSEADDR only lets a new listener start over
// old connections in TIME_WAIT; on Windows SO_EXCLUSIVEADDRUSE keeps every
// other socket off the port.
struct ListeningSocket
{
    int descriptor = -1; // -1 when opening failed
    int error = 0;       // the errno of the failed step

    static ListeningSocket open(const QHostAddress &address, quint16 port);
};
