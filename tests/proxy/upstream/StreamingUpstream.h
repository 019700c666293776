// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A service on 127.0.0.1 whose answer is made as it is sent: a head, then
// body pieces from a generator for as long as the client reads them, so a
// body of any size (or none that ends) costs the test no memory. Targets
// starting with /small get a short answer at once, and their connection stays
// open for the next request, as a keep-alive service leaves it.
class StreamingUpstream : public QObject
{
    Q_OBJECT
public:
    // The next piece of the body; empty when the body is complete.
    using Generator = std::function<QByteArray()>;

    StreamingUpstream(QByteArray head, Generator generator, QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    // Bytes of the streamed answers sent so far.
    qint64 bytesSent() const { return m_sent; }
    // Time between two pieces; 0 writes as fast as the client reads.
    int pieceIntervalMs = 0;

private:
    void onConnection();
    void sendMore(QTcpSocket *socket);

    QTcpServer m_server;
    QByteArray m_head;
    Generator m_generator;
    qint64 m_sent = 0;
};

// A gzip member that inflates to this many zero bytes.
QByteArray gzipOfZeros(qsizetype zeros);
