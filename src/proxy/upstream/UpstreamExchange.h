// SPDX-License-Identifier: MIT

#pragma once

#include "common/Failure.h"
#include "proxy/SocketReadiness.h"
#include "proxy/upstream/BodyTranscoder.h"
#include "proxy/upstream/FetchDeadlines.h"
#include "proxy/upstream/GzipDecoder.h"
#include "proxy/upstream/ReplyParser.h"
#include "proxy/upstream/UpstreamConnection.h"
#include "proxy/upstream/UpstreamFetch.h"
#include "proxy/upstream/UpstreamRequest.h"

#include <QList>

#include <memory>
#include <optional>

// Runs one fetch: redirects followed, the body decoded as it arrives. Each
// event does a bounded amount of reading and inflating, so a huge or endless
// body never holds up the event loop and the time limit cuts in on time.
// Without a pool each GET has a new connection, closed before the fetch
// delivers. With one, a GET to the served port takes an idle connection when
// there is one (and a new one once more should that fail before the first
// byte of its answer), and an answer read whole leaves its connection to the
// pool before the fetch delivers; any other end closes it. Then the exchange
// deletes itself. It is no QObject: its one handle is told when it goes.
class UpstreamExchange : private UpstreamConnection::Holder,
                         private ReplyParser::BodySink,
                         private FetchDeadlines::Entry
{
public:
    static PendingFetch start(const UpstreamRequest &first, const FetchOptions &options,
                              FetchDone done);

    // Whether done is still to be called.
    bool pending() const { return bool(m_done); }
    // Closes the connection now and never calls done; the object goes with it.
    void abort();

private:
    friend class PendingFetch;

    UpstreamExchange(const UpstreamRequest &first, const FetchOptions &options, FetchDone done);
    ~UpstreamExchange();
    UpstreamExchange(const UpstreamExchange &) = delete;
    UpstreamExchange &operator=(const UpstreamExchange &) = delete;

    void onConnectionReady(UpstreamConnection &connection, std::uint32_t events) override;
    qsizetype takeBodyPiece(QByteArrayView piece) override;
    void onDeadline() override;

    enum class Connecting { MayReuse, Fresh };
    void send(const UpstreamRequest &request, Connecting how = Connecting::MayReuse);
    // A reused connection failed before any byte of its answer: the service
    // closed it meanwhile, and a GET is safe to send again.
    bool retryable() const;
    void retry();
    void step(std::uint32_t events);
    void writeRequest();
    void readReply();
    void advance();
    bool leadsElsewhere() const;
    bool onHeader();
    bool chooseDecoding();
    void followRedirect();
    void onComplete();
    bool inflatePending();
    QString bodyError() const;

    bool reusable();
    void closeConnection();
    void succeed(QByteArray text);
    void fail(const QString &reason, Failure::Kind kind = Failure::Kind::Other);
    void deliver();

    const UpstreamRequest m_first;
    UpstreamRequest m_current;
    QList<UpstreamRequest> m_visited; // once a redirect came: every request made
    const FetchOptions m_options;
    FetchDone m_done;

    std::unique_ptr<UpstreamConnection> m_connection;
    QByteArray m_requestHead;
    qsizetype m_requestSent = 0;
    bool m_connected = false;
    bool m_reused = false;      // the connection carried an earlier fetch
    bool m_retried = false;     // a new connection was taken once already
    bool m_answerBegun = false; // a byte of the answer came on this connection
    bool m_peerEnded = false;   // the service shut its side of it, or reset it
    bool m_drained = false;     // the last read left nothing waiting

    ReplyParser m_reply;
    std::unique_ptr<GzipDecoder> m_gzip;
    std::optional<BodyTranscoder> m_text;
    bool m_headerHandled = false;
    qsizetype m_stepBudget = 0;

    std::optional<Outcome<QByteArray>> m_outcome;
    PendingFetch *m_handle = nullptr; // the one that holds this, if any
};
