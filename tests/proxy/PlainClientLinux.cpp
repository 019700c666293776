// SPDX-License-Identifier: MIT

#include "proxy/PlainClient.h"

#include <QTest>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

PlainClient::PlainClient(const QString &address, quint16 port, int receiveBuffer)
    : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const int socket = int(m_socket);
    if (receiveBuffer > 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr);
    m_connected = ::connect(socket, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
}

PlainClient::~PlainClient()
{
    close();
}

bool PlainClient::send(const QByteArray &bytes)
{
    return m_connected && ::send(int(m_socket), bytes.constData(), size_t(bytes.size()),
                                 MSG_NOSIGNAL) == ssize_t(bytes.size());
}

void PlainClient::shutdownSending()
{
    if (m_socket >= 0)
        ::shutdown(int(m_socket), SHUT_WR);
}

void PlainClient::close()
{
    if (m_socket < 0)
        return;
    ::close(int(m_socket));
    m_socket = -1;
}

void PlainClient::reset()
{
    if (m_socket < 0)
        return;
    const linger abortive{1, 0};
    ::setsockopt(int(m_socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

bool PlainClient::hasWaitingBytes() const
{
    char byte;
    return m_socket >= 0 && ::recv(int(m_socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

QByteArray PlainClient::receivedUntilClosed(int timeoutMs)
{
    QByteArray received;
    if (m_socket < 0)
        return received;
    (void)QTest::qWaitFor(
        [&] {
            char buffer[4096];
            const ssize_t got = ::recv(int(m_socket), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                received.append(buffer, got);
            return got == 0 || (got < 0 && errno != EAGAIN);
        },
        timeoutMs);
    return received;
}
