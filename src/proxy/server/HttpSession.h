// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/ProxyOptions.h"
#include "proxy/SocketReadiness.h"
#include "proxy/server/ProxyReply.h"
#include "proxy/server/ReclaimableConnection.h"
#include "proxy/server/RequestHandler.h"
#include "proxy/server/RequestTarget.h"
#include "proxy/upstream/PendingFetch.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class ConnectionBudget;
class RequestParser;

// One client connection. It reads one request at a time, hands its target to
// the listener's handler and reads the next request only once the reply to this one has
// been sent completely, so pipelined requests are answered in their order.
// The session owns the connection's descriptor and the fetch that serves it,
// and deletes itself when the connection ends: a client that goes while its
// request waits for the service takes the fetch with it.
//
// It holds one place in the connection budget from its start to its end,
// and while it waits for its client the budget may take it back for a new
// connection (reclaim()).
class HttpSession : public QObject, private ReadinessWatcher, public ReclaimableConnection
{
    Q_OBJECT
public:
    // budget may be null: the session then holds no place in one.
    HttpSession(int descriptor, const ProxyOptions &options, RequestHandler handler,
                ConnectionBudget *budget, QObject *parent);
    ~HttpSession() override;

    void reclaim() override;

    // Closes at once when no request has begun to arrive, otherwise after
    // the reply to the request under way.
    void closeWhenIdle();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum class State { Reading, Answering, Writing, Closing };

    void onReadiness(std::uint32_t events) override;
    void startRequest();
    void readRequest();
    // Reads what the client sent; false when nothing more is to be had now.
    bool readSome();
    void answerRequest();
    void onPeerClosedWhileAnswering(std::uint32_t events);
    void writeReply(const ProxyAnswer &answer, ReplyFraming framing);
    void queue(QByteArray bytes);
    void flush();
    void onReplySent();
    void closeGracefully();
    void drain();
    void end();
    void setWaitingForClient(bool waiting);
    void leaveBudget();

    // One deadline for whatever the connection waits for; the timer is
    // armed again only when it fires early or the deadline moves closer.
    void setDeadline(std::chrono::milliseconds fromNow);
    void clearDeadline();

    int m_socket;
    SocketReadiness::Id m_watch = 0;
    ProxyOptions m_options;
    RequestHandler m_handler;
    QPointer<ConnectionBudget> m_budget; // null once its place is given back
    PendingFetch m_fetch;                // of the request being answered
    std::unique_ptr<RequestParser> m_parser;
    QByteArray m_input;
    // What waits to be written, from m_outputFirst on; emptied once all is
    // written, so the next reply's pieces reuse its room.
    std::vector<QByteArray> m_output;
    std::size_t m_outputFirst = 0;
    qsizetype m_outputSent = 0; // of the first piece still waiting
    qint64 m_readBudget = 0;
    State m_state = State::Reading;
    bool m_readable = true;    // no read has come back empty since the last event
    bool m_peerClosed = false; // the client has shut its side down
    bool m_requestBegun = false;
    bool m_inBody = false;
    bool m_continueSent = false;
    bool m_probeSent = false; // asked a half-closed client whether it still reads
    bool m_closeAfterReply = false;
    bool m_ended = false;

    QBasicTimer m_timer;
    qint64 m_deadline = 0; // steady milliseconds; 0 for none
    qint64 m_timerDue = 0; // when the armed timer fires
};
