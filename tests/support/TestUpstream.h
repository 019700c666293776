// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A scripted HTTP service on 127.0.0.1: it records the raw head of every
// request and answers with raw bytes chosen by the test, then closes. Like
// every OSCQuery service it answers GET /?HOST_INFO with a JSON object, on its
// own: those requests go neither to the responder nor into requestHeads.
class TestUpstream : public QObject
{
    Q_OBJECT
public:
    using Responder = std::function<QByteArray(const QByteArray &requestHead)>;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    explicit TestUpstream(QObject *parent = nullptr);

    quint16 port() const { return m_port; }
    // Stops taking connections, and takes them again on the same port: a
    // service that is announced before it serves.
    void stopListening();
    bool listenAgain();

    // Cleared, HOST_INFO goes to the responder like any other request: a
    // service that is no OSCQuery service.
    bool answersHostInfo = true;
    int hostInfoRequests = 0;
    void setResponder(Responder responder) { m_responder = std::move(responder); }
    void respondWith(const QByteArray &raw);

    // While set, answers wait until release() names their request.
    bool holdReplies = false;
    void release(int request);

    // When cleared, the connection stays open after an answer, as a
    // keep-alive service leaves it; the client has to close it.
    bool closeAfterReply = true;

    QList<QByteArray> requestHeads;
    int connectionCount = 0;
    // Connections the service still holds open.
    int openConnections() const;

    // An HTTP/1.1 answer with content-length and connection: close.
    static QByteArray response(int status, const QByteArray &body, const Headers &headers = {});

signals:
    void requestReceived(int request);

private:
    void onConnection();
    void answer(int request);

    QTcpServer m_server;
    quint16 m_port = 0;
    Responder m_responder;
    QList<QPointer<QTcpSocket>> m_sockets; // by request index
};
