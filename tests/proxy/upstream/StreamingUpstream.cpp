// SPDX-License-Identifier: MIT

#include "proxy/upstream/StreamingUpstream.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include <zlib.h>

namespace {
// Kept small, so the service writes only as fast as the proxy reads.
constexpr qint64 backlog = 256 * 1024;
} // namespace

StreamingUpstream::StreamingUpstream(QByteArray head, Generator generator, QObject *parent)
    : QObject(parent)
    , m_head(std::move(head))
    , m_generator(std::move(generator))
{
    connect(&m_server, &QTcpServer::newConnection, this, &StreamingUpstream::onConnection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("StreamingUpstream cannot listen: %s", qPrintable(m_server.errorString()));
}

void StreamingUpstream::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
            received->append(socket->readAll());
            while (!socket->property("answering").toBool()) {
                const qsizetype end = received->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = received->left(end + 4);
                received->remove(0, end + 4);
                // Answered whole, and the connection kept for the next request.
                if (head.startsWith("GET /small")) {
                    socket->write("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nsmall");
                    continue;
                }
                socket->setProperty("answering", true);
                socket->write(m_head);
                connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
                    if (pieceIntervalMs == 0)
                        sendMore(socket);
                });
                if (pieceIntervalMs > 0) {
                    auto *timer = new QTimer(socket);
                    connect(timer, &QTimer::timeout, socket, [this, socket] { sendMore(socket); });
                    timer->start(pieceIntervalMs);
                }
                sendMore(socket);
            }
        });
    }
}

void StreamingUpstream::sendMore(QTcpSocket *socket)
{
    while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < backlog) {
        const QByteArray piece = m_generator();
        if (piece.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        m_sent += socket->write(piece);
        if (pieceIntervalMs > 0)
            return;
    }
}

QByteArray gzipOfZeros(qsizetype zeros)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    const QByteArray block(1024 * 1024, '\0');
    QByteArray compressed;
    QByteArray out(64 * 1024, '\0');
    for (qsizetype left = zeros; left >= 0;) {
        const qsizetype now = qMin<qsizetype>(left, block.size());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
        stream.avail_in = uInt(now);
        left -= now;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            status = deflate(&stream, flush);
            compressed.append(out.constData(), out.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH) {
            if (status != Z_STREAM_END)
                qFatal("deflate did not finish");
            break;
        }
    }
    deflateEnd(&stream);
    return compressed;
}
