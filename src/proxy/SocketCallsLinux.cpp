// SPDX-License-Identifier: MIT

#include "proxy/SocketCalls.h"
#include "proxy/SocketSystemHeaders.h"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace SocketCalls {

int openStream(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool setNonBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int acceptConnection(int listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool refuseSharing(int listener)
{
    // SO_REUSEADDR on Linux never lets two listeners share a port; it only
    // lets a new one start over old connections in TIME_WAIT.
    const int on = 1;
    return ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool setIPv6Only(int listener)
{
    const int on = 1;
    return ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
}

bool bindAndListen(int listener, const sockaddr *address, int length)
{
    return ::bind(listener, address, socklen_t(length)) == 0 && ::listen(listener, SOMAXCONN) == 0;
}

int connectTo(int socket, const sockaddr *address, int length)
{
    if (::connect(socket, address, socklen_t(length)) == 0 || errno == EINPROGRESS)
        return 0;
    return -1;
}

int pendingError(int socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

QHostAddress localAddress(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

std::ptrdiff_t receive(int socket, char *data, std::size_t size)
{
    return ::recv(socket, data, size, 0);
}

std::ptrdiff_t sendBytes(int socket, const char *data, std::size_t size)
{
    return ::send(socket, data, size, MSG_NOSIGNAL);
}

std::ptrdiff_t sendPieces(int socket, std::span<const QByteArrayView> pieces)
{
    std::array<iovec, 8> vectors;
    std::size_t count = 0;
    for (; count < vectors.size() && count < pieces.size(); ++count) {
        vectors[count].iov_base = const_cast<char *>(pieces[count].data());
        vectors[count].iov_len = std::size_t(pieces[count].size());
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

void shutdownSending(int socket)
{
    ::shutdown(socket, SHUT_WR);
}

void closeSocket(int socket)
{
    ::close(socket);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString errorCode(int error)
{
    return QStringLiteral("errno = %1").arg(error);
}

} // namespace SocketCalls
