// SPDX-License-Identifier: MIT

#include "proxy/server/ListeningSocket.h"

#include "proxy/SocketCalls.h"
#include "proxy/SocketSystemHeaders.h"

#include <QNetworkInterface>

#include <cerrno>
#include <cstring>

namespace {

ListeningSocket failed(int descriptor)
{
    const int error = errno;
    if (descriptor >= 0)
        SocketCalls::closeSocket(descriptor);
    return {-1, error};
}

unsigned scopeIndex(const QString &scope)
{
    bool numeric = false;
    const unsigned index = scope.toUInt(&numeric);
    if (numeric)
        return index;
    return scope.isEmpty() ? 0 : unsigned(QNetworkInterface::interfaceIndexFromName(scope));
}

} // namespace

ListeningSocket ListeningSocket::open(const QHostAddress &address, quint16 port)
{
    sockaddr_storage storage = {};
    int length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6->sin6_addr, bytes.c, sizeof bytes.c);
        v6->sin6_scope_id = scopeIndex(address.scopeId());
        length = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *v4;
    }

    const int descriptor = SocketCalls::openStream(family);
    if (descriptor < 0)
        return failed(descriptor);
    if (!SocketCalls::refuseSharing(descriptor))
        return failed(descriptor);
    if (family == AF_INET6 && !SocketCalls::setIPv6Only(descriptor))
        return failed(descriptor);
    if (!SocketCalls::bindAndListen(descriptor, reinterpret_cast<const sockaddr *>(&storage),
                                    length))
        return failed(descriptor);
    return {descriptor, 0};
}
