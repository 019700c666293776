// SPDX-License-Identifier: MIT

#include "proxy/server/ConnectionSide.h"

#include "proxy/SocketCalls.h"

QHostAddress ConnectionSide::localAddress() const
{
    QHostAddress address = SocketCalls::localAddress(m_socket);
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(ipv4);
    return address;
}
