// SPDX-License-Identifier: MIT

#include "TestUpstream.h"

#include <QHostAddress>

// Answers one request per connection with bytes the test chooses. onConnection() collects bytes
// until the head is complete, answers HOST_INFO itself if allowed, and otherwise records the head
// and socket under one index before emitting requestReceived. answer() then runs at once or
// through release().
TestUpstream::TestUpstream(QObject *parent)
    : QObject(parent)
{
    m_responder = [](const QByteArray &) { return response(200, "ok"); };
    connect(&m_server, &QTcpServer::newConnection, this, &TestUpstream::onConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("TestUpstream cannot listen: %s", qPrintable(m_server.errorString()));
    // Kept because serverPort() gives 0 once the server is closed, and listenAgain() needs the
    // number.
    m_port = m_server.serverPort();
}

void TestUpstream::stopListening()
{
    // Only ends listening; connections already taken go on.
    m_server.close();
}

bool TestUpstream::listenAgain()
{
    // False when the port has been taken in the meantime.
    return m_server.listen(QHostAddress::LocalHost, m_port);
}

namespace {
bool asksForHostInfo(const QByteArray &head)
{
    // The space before HTTP/ makes the match exact: /?HOST_INFO=1 goes to the responder.
    return head.startsWith("GET /?HOST_INFO HTTP/");
}

QByteArray hostInfo()
{
    return TestUpstream::response(
        200,
        R"({"NAME":"TestUpstream","OSC_IP":"127.0.0.1","OSC_PORT":9001,"OSC_TRANSPORT":"UDP",)"
        R"("EXTENSIONS":{"ACCESS":true,"VALUE":true}})",
        {{"content-type", "application/json"}});
}
} // namespace

void TestUpstream::respondWith(const QByteArray &raw)
{
    m_responder = [raw](const QByteArray &) { return raw; };
}

void TestUpstream::onConnection()
{
    // One signal may stand for several waiting connections, so all are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++connectionCount;
        socket->setParent(this);
        // Shared with the lambda, so each connection has its own buffer that lasts as long as its
        // handler.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // Later bytes on an answered connection are collected but start no second request.
            if (end < 0 || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            if (answersHostInfo && asksForHostInfo(*buffer)) {
                ++hostInfoRequests;
                socket->write(hostInfo());
                // Pending bytes are still written before the socket closes.
                socket->disconnectFromHost();
                return;
            }
            const int request = int(requestHeads.size());
            requestHeads.append(buffer->left(end + 4));
            m_sockets.append(socket);
            emit requestReceived(request);
            if (!holdReplies)
                answer(request);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void TestUpstream::release(int request)
{
    answer(request);
}

void TestUpstream::answer(int request)
{
    // Null when the client's socket is already deleted or the index is unknown; there is nobody to
    // answer then.
    QTcpSocket *socket = m_sockets.value(request);
    if (!socket)
        return;
    socket->write(m_responder(requestHeads.at(request)));
    if (closeAfterReply)
        socket->disconnectFromHost();
}

int TestUpstream::openConnections() const
{
    int open = 0;
    for (const QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly)) {
        // Sockets waiting for deleteLater are still children but no longer connected.
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

QByteArray TestUpstream::response(int status, const QByteArray &body, const Headers &headers)
{
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\n";
    for (const auto &[name, value] : headers)
        raw += name + ": " + value + "\r\n";
    raw += "content-length: " + QByteArray::number(body.size()) + "\r\nconnection: close\r\n\r\n";
    return raw + body;
}
