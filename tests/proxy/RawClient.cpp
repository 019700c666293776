// SPDX-License-Identifier: MIT

#include "proxy/RawClient.h"

#include <QHostAddress>
#include <QTest>

RawClient::RawClient(const QString &address, quint16 port)
{
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { collect(); });
    m_socket.connectToHost(QHostAddress(address), port);
}

bool RawClient::waitConnected()
{
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                           5000);
}

bool RawClient::waitRefused()
{
    (void)QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                          5000);
    return m_socket.error() == QAbstractSocket::ConnectionRefusedError;
}

void RawClient::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
}

void RawClient::collect()
{
    m_received += m_socket.readAll();
}

QList<QByteArray> RawClient::waitForReplies(int count, bool headRequest)
{
    const auto split = [this, headRequest] {
        QList<QByteArray> replies;
        QByteArrayView rest = m_received;
        qsizetype length;
        while ((length = completeReplyLength(rest, headRequest)) > 0) {
            replies.append(rest.first(length).toByteArray());
            rest = rest.sliced(length);
        }
        if (!rest.isEmpty() && m_socket.state() == QAbstractSocket::UnconnectedState)
            replies.append(rest.toByteArray());
        return replies;
    };
    (void)QTest::qWaitFor(
        [&] {
            return split().size() >= count || m_socket.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    return split();
}

bool RawClient::waitClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

qsizetype completeReplyLength(QByteArrayView bytes, bool headRequest)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return -1;
    const qsizetype bodyStart = headEnd + 4;
    const QByteArray head = bytes.first(bodyStart).toByteArray().toLower();
    if (headRequest || head.startsWith("http/1.1 1"))
        return bodyStart;
    if (head.contains("\r\ntransfer-encoding: chunked\r\n")) {
        const qsizetype end = bytes.indexOf("\r\n0\r\n\r\n", bodyStart - 2);
        return end < 0 ? -1 : end + 7;
    }
    const qsizetype field = head.indexOf("\r\ncontent-length: ");
    if (field < 0)
        return -1;
    const qsizetype valueStart = field + 18;
    const qsizetype length =
        head.mid(valueStart, head.indexOf("\r\n", valueStart) - valueStart).toLongLong();
    return bytes.size() >= bodyStart + length ? bodyStart + length : -1;
}
