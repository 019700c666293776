// SPDX-License-Identifier: MIT

#pragma once

#include "ProxyReply.h"
#include "RequestTarget.h"
#include "StartProxy.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QTcpSocket;
class RequestParser;

// One client connection. It reads one request at a time, hands its target to
// the handler and reads the next request only once the reply to this one has
// been sent completely, so pipelined requests are answered in their order.
// The session deletes itself when the connection ends.
class HttpSession : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<QFuture<ProxyAnswer>(const RequestTarget &)>;

    HttpSession(QTcpSocket *socket, const ProxyOptions &options, Handler handler, QObject *parent);
    ~HttpSession() override;

    // Closes at once when no request has begun to arrive, otherwise after
    // the reply to the request under way.
    void closeWhenIdle();

private:
    enum class State { Reading, Answering, Writing, Closing };

    void startRequest();
    void readRequest();
    void answerRequest();
    void writeReply(const ProxyAnswer &answer, ReplyFraming framing);
    void onBytesWritten();
    void closeGracefully();
    void end();

    QTcpSocket *m_socket;
    ProxyOptions m_options;
    Handler m_handler;
    std::unique_ptr<RequestParser> m_parser;
    QByteArray m_input;
    QTimer m_timer;
    State m_state = State::Reading;
    bool m_requestBegun = false;
    bool m_inBody = false;
    bool m_continueSent = false;
    bool m_closeAfterReply = false;
    bool m_ended = false;
};
