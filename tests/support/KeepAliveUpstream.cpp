// SPDX-License-Identifier: MIT

#include "KeepAliveUpstream.h"

#include <QHostAddress>
#include <QTimer>

// Serves scripted HTTP answers over connections that stay open. Each socket becomes a child of
// this object and carries its number, its unread bytes and an idle timer; every complete request
// head gets an index shared by requests and m_sockets. The answer follows at once or, with
// holdReplies set, when release() is called with that index.
KeepAliveUpstream::KeepAliveUpstream(QObject *parent)
    : QObject(parent)
{
    m_responder = [](const QByteArray &) { return response(200, "ok"); };
    connect(&m_server, &QTcpServer::newConnection, this, &KeepAliveUpstream::onConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("KeepAliveUpstream cannot listen: %s", qPrintable(m_server.errorString()));
}

void KeepAliveUpstream::respondWith(const QByteArray &raw)
{
    m_responder = [raw](const QByteArray &) { return raw; };
}

void KeepAliveUpstream::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        socket->setProperty("connection", connectionCount++);
        // The timer is the socket's child, so it goes with it. It runs from the moment of
        // acceptance, so a client that sends nothing is closed too.
        auto *idle = new QTimer(socket);
        idle->setObjectName(QStringLiteral("idle"));
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->disconnectFromHost(); });
        idle->start(idleTimeout);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void KeepAliveUpstream::readRequests(QTcpSocket *socket)
{
    // Bytes of an unfinished head were kept from the last read; the new ones continue them.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // A request is waiting: the connection is not idle until it is answered.
    socket->findChild<QTimer *>(QStringLiteral("idle"))->stop();
    // One read may hold several heads: two GETs sent together give two entries, in order.
    for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
        const int request = int(requests.size());
        requests.append(Request{buffer.left(end + 4), socket->property("connection").toInt()});
        buffer.remove(0, end + 4);
        // Stored before the signal, so a slot can already call release() with this index.
        m_sockets.append(socket);
        emit requestReceived(request);
        if (!holdReplies)
            answer(request);
    }
    socket->setProperty("buffer", buffer);
}

void KeepAliveUpstream::release(int request)
{
    answer(request);
}

void KeepAliveUpstream::answer(int request)
{
    // Null for an index out of range and for a socket already deleted.
    QTcpSocket *socket = m_sockets.value(request);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray raw = m_responder(requests.at(request).head);
    if (raw.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(raw);
    if (closeAfter.contains(request))
        socket->disconnectFromHost();
    else
        socket->findChild<QTimer *>(QStringLiteral("idle"))->start(idleTimeout);
}

int KeepAliveUpstream::openConnections() const
{
    int open = 0;
    // A closed socket stays a child until deleteLater runs, so its state decides.
    for (const QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void KeepAliveUpstream::closeAll()
{
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly))
        socket->disconnectFromHost();
}

QByteArray KeepAliveUpstream::response(int status, const QByteArray &body, const Headers &headers)
{
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\n";
    for (const auto &[name, value] : headers)
        raw += name + ": " + value + "\r\n";
    raw += "content-length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return raw + body;
}
