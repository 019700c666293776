// SPDX-License-Identifier: MIT

#pragma once

#include "GzipDecoder.h"
#include "ReplyParser.h"
#include "UpstreamFetch.h"
#include "UpstreamRequest.h"
#include "common/Failure.h"

#include <QAbstractSocket>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <memory>

// Runs one fetch: a new connection for each GET, redirects followed, the body
// decoded. It closes its connection before it delivers, then deletes itself.
class UpstreamExchange : public QObject
{
    Q_OBJECT
public:
    static QFuture<QString> start(const UpstreamRequest &first, const FetchOptions &options);

private:
    UpstreamExchange(const UpstreamRequest &first, const FetchOptions &options);

    void send(const UpstreamRequest &request);
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onTimeout();

    void advance();
    void onHeader();
    void followRedirect();
    bool takeBody();
    void onComplete();

    void closeConnection();
    void succeed(const QString &text);
    void fail(const QString &reason, Failure::Kind kind = Failure::Kind::Other);

    QPromise<QString> m_promise;
    const UpstreamRequest m_first;
    UpstreamRequest m_current;
    QList<UpstreamRequest> m_visited;
    const std::chrono::milliseconds m_timeout;
    QTimer m_timer;
    QTcpSocket *m_socket = nullptr;
    std::unique_ptr<ReplyParser> m_reply;
    std::unique_ptr<GzipDecoder> m_gzip;
    QByteArray m_body;
    bool m_headerHandled = false;
    bool m_finished = false;
};
