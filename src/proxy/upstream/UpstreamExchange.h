// SPDX-License-Identifier: MIT

#pragma once

#include "common/Failure.h"
#include "proxy/SocketReadiness.h"
#include "proxy/upstream/BodyTranscoder.h"
#include "proxy/upstream/GzipDecoder.h"
#include "proxy/upstream/ReplyParser.h"
#include "proxy/upstream/UpstreamFetch.h"
#include "proxy/upstream/UpstreamRequest.h"

#include <QBasicTimer>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

// Runs one fetch: a new connection for each GET, redirects followed, the body
// decoded as it arrives. Each event does a bounded amount of reading and
// inflating, so a huge or endless body never holds up the event loop and the
// time limit cuts in on time. It closes its connection before it delivers,
// then deletes itself.
class UpstreamExchange : public QObject, private ReadinessWatcher, private ReplyParser::BodySink
{
public:
    static PendingFetch start(const UpstreamRequest &first, const FetchOptions &options,
                              FetchDone done);

    // Whether done is still to be called.
    bool pending() const { return bool(m_done); }
    // Closes the connection now and never calls done; the object goes once
    // the loop is done with whatever is under way.
    void abort();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    UpstreamExchange(const UpstreamRequest &first, const FetchOptions &options, FetchDone done);
    ~UpstreamExchange() override;

    void onReadiness(std::uint32_t events) override;
    qsizetype takeBodyPiece(QByteArrayView piece) override;

    void send(const UpstreamRequest &request);
    void step(std::uint32_t events);
    void writeRequest();
    void readReply();
    void advance();
    bool onHeader();
    void followRedirect();
    void onComplete();
    bool inflatePending();
    QString bodyError() const;

    void closeConnection();
    void succeed(QByteArray text);
    void fail(const QString &reason, Failure::Kind kind = Failure::Kind::Other);
    void deliver();

    const UpstreamRequest m_first;
    UpstreamRequest m_current;
    QList<UpstreamRequest> m_visited;
    const FetchOptions m_options;
    FetchDone m_done;
    QBasicTimer m_timer;

    int m_socket = -1;
    SocketReadiness::Id m_watch = 0;
    QByteArray m_requestHead;
    qsizetype m_requestSent = 0;
    bool m_connected = false;

    std::unique_ptr<ReplyParser> m_reply;
    std::unique_ptr<GzipDecoder> m_gzip;
    std::optional<BodyTranscoder> m_text;
    bool m_headerHandled = false;
    qsizetype m_stepBudget = 0;

    std::optional<Outcome<QByteArray>> m_outcome;
    bool m_starting = true;
};
