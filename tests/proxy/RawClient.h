// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

// A client connection that writes raw bytes to the proxy and collects the
// raw bytes of its replies.
class RawClient
{
public:
    RawClient(const QString &address, quint16 port);

    bool waitConnected();
    // True when the server refused the connection.
    bool waitRefused();
    void send(const QByteArray &bytes);
    // Waits until count complete replies have arrived and returns them; what
    // has arrived so far when they do not.
    QList<QByteArray> waitForReplies(int count, bool headRequest = false);
    // Waits until the server has closed the connection.
    bool waitClosed(int timeoutMs = 5000);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QByteArray received() const { return m_received; }

private:
    void collect();

    QTcpSocket m_socket;
    QByteArray m_received;
};

// The length of the first complete reply in bytes (interim 1xx replies are
// their own replies), or -1 while it is incomplete.
qsizetype completeReplyLength(QByteArrayView bytes, bool headRequest);
