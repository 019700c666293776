// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <functional>

// An HTTP/1.1 service on 127.0.0.1 that keeps its connections open between
// requests, as HTTP servers do: it answers the requests of a connection in
// turn and closes a connection that has idled for idleTimeout (5 s, as
// Apache and Node.js do). It records every request with the connection that
// carried it. An empty answer from the responder closes the connection
// instead, without a byte.
class KeepAliveUpstream : public QObject
{
    Q_OBJECT
public:
    using Responder = std::function<QByteArray(const QByteArray &requestHead)>;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    explicit KeepAliveUpstream(QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    void setResponder(Responder responder) { m_responder = std::move(responder); }
    void respondWith(const QByteArray &raw);

    std::chrono::milliseconds idleTimeout{5000};
    // While set, answers wait until release() names their request.
    bool holdReplies = false;
    // The requests after whose answer the connection closes.
    QList<int> closeAfter;
    void release(int request);

    struct Request
    {
        QByteArray head;
        int connection; // 0 for the first connection accepted
    };
    QList<Request> requests;
    int connectionCount = 0;
    // Connections the service still holds open.
    int openConnections() const;
    // Closes every open connection at once, as a service that ends its idle
    // ones does, while the client may be about to send on them.
    void closeAll();

    // An HTTP/1.1 answer with content-length, which leaves the connection open.
    static QByteArray response(int status, const QByteArray &body, const Headers &headers = {});

signals:
    void requestReceived(int request);

private:
    void onConnection();
    void readRequests(QTcpSocket *socket);
    void answer(int request);

    QTcpServer m_server;
    Responder m_responder;
    QList<QPointer<QTcpSocket>> m_sockets; // by request index
};
