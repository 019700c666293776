// SPDX-License-Identifier: MIT

#include "proxy/PlainClient.h"

#include <QTest>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

SOCKET handle(std::intptr_t socket)
{
    return SOCKET(socket);
}

// Whether a receive would return at once: bytes, the end of stream or an
// error. Winsock's recv has no flag for "do not wait".
bool readable(SOCKET socket)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval now{0, 0};
    return ::select(0, &set, nullptr, nullptr, &now) == 1;
}

} // namespace

PlainClient::PlainClient(const QString &address, quint16 port, int receiveBuffer)
{
    // Counted by Winsock: each client's start is matched by its cleanup.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return;
    m_socket = std::intptr_t(socket);
    if (receiveBuffer > 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBuffer),
                     sizeof receiveBuffer);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr);
    m_connected = ::connect(socket, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
}

PlainClient::~PlainClient()
{
    close();
    ::WSACleanup();
}

bool PlainClient::send(const QByteArray &bytes)
{
    return m_connected &&
           ::send(handle(m_socket), bytes.constData(), int(bytes.size()), 0) == bytes.size();
}

void PlainClient::shutdownSending()
{
    if (m_socket >= 0)
        ::shutdown(handle(m_socket), SD_SEND);
}

void PlainClient::close()
{
    if (m_socket < 0)
        return;
    ::closesocket(handle(m_socket));
    m_socket = -1;
}

void PlainClient::reset()
{
    if (m_socket < 0)
        return;
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    ::setsockopt(handle(m_socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive),
                 sizeof abortive);
    close();
}

bool PlainClient::hasWaitingBytes() const
{
    u_long waiting = 0;
    return m_socket >= 0 && ::ioctlsocket(handle(m_socket), FIONREAD, &waiting) == 0 && waiting > 0;
}

QByteArray PlainClient::receivedUntilClosed(int timeoutMs)
{
    QByteArray received;
    if (m_socket < 0)
        return received;
    (void)QTest::qWaitFor(
        [&] {
            if (!readable(handle(m_socket)))
                return false;
            char buffer[4096];
            const int got = ::recv(handle(m_socket), buffer, sizeof buffer, 0);
            if (got > 0)
                received.append(buffer, got);
            return got <= 0;
        },
        timeoutMs);
    return received;
}
