// SPDX-License-Identifier: MIT

#include "HttpSession.h"

#include "RequestParser.h"
#include "common/Pending.h"

#include <QTcpSocket>

#include <sys/socket.h>

namespace {
// Read at most this much at once; the socket's own buffer is capped too, so
// a client that sends faster than we answer is held back by TCP.
constexpr qint64 readChunk = 16 * 1024;
constexpr qint64 socketBufferSize = 64 * 1024;
} // namespace

HttpSession::HttpSession(QTcpSocket *socket, const ProxyOptions &options, Handler handler,
                         QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_options(options)
    , m_handler(std::move(handler))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(socketBufferSize);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpSession::end);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        if (m_state == State::Closing)
            m_socket->readAll();
        else if (m_state == State::Reading)
            readRequest();
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpSession::onBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpSession::end);

    // The first request's head must be complete within the head time limit.
    startRequest();
    m_timer.start(m_options.headTimeout);
    readRequest();
}

HttpSession::~HttpSession() = default;

void HttpSession::closeWhenIdle()
{
    if (m_ended || m_state == State::Closing)
        return;
    if (m_state == State::Reading && !m_requestBegun && m_socket->bytesAvailable() == 0)
        closeGracefully();
    else
        m_closeAfterReply = true;
}

void HttpSession::startRequest()
{
    m_state = State::Reading;
    m_parser = std::make_unique<RequestParser>(m_options.maxHeadBytes);
    m_requestBegun = !m_input.isEmpty();
    m_inBody = false;
    m_continueSent = false;
    // A kept-open connection may idle between requests; once a request has
    // begun, its head has to arrive in time.
    m_timer.start(m_requestBegun ? m_options.headTimeout : m_options.idleTimeout);
}

void HttpSession::readRequest()
{
    for (;;) {
        const RequestParser::Status status = m_parser->feed(m_input);
        if (status == RequestParser::Status::Complete) {
            answerRequest();
            return;
        }
        if (status != RequestParser::Status::NeedMore) {
            ReplyFraming framing;
            if (m_parser->headComplete())
                framing = {m_parser->isHttp10(), m_parser->isHead(), false};
            if (status == RequestParser::Status::HeadTooLarge)
                writeReply({431, QStringLiteral("Request head too large\n")}, framing);
            else
                writeReply({400, QStringLiteral("Bad request\n")}, framing);
            return;
        }
        if (m_parser->headComplete() && !m_inBody) {
            // The body is read and dropped; it only has to keep flowing.
            m_inBody = true;
            m_timer.start(m_options.idleTimeout);
        }
        if (m_parser->expectsContinue() && !m_continueSent && !m_parser->isHttp10()) {
            m_continueSent = true;
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (m_socket->bytesAvailable() <= 0)
            return;
        if (!m_requestBegun) {
            m_requestBegun = true;
            m_timer.start(m_options.headTimeout);
        } else if (m_inBody) {
            m_timer.start(m_options.idleTimeout);
        }
        m_input += m_socket->read(readChunk);
    }
}

void HttpSession::answerRequest()
{
    m_state = State::Answering;
    m_timer.stop();
    const ReplyFraming framing{m_parser->isHttp10(), m_parser->isHead(), m_parser->keepAlive()};
    const std::optional<RequestTarget> target = RequestTarget::parse(m_parser->target());
    if (!target) {
        writeReply({400, QStringLiteral("Bad request target\n")}, framing);
        return;
    }
    whenFinished(m_handler(*target), this, [this, framing](QFuture<ProxyAnswer> answer) {
        const Outcome<ProxyAnswer> outcome = outcomeOf(answer);
        if (outcome.ok())
            writeReply(*outcome.value, framing);
        else
            writeReply({502, QStringLiteral("Bad gateway\n")}, framing);
    });
}

void HttpSession::writeReply(const ProxyAnswer &answer, ReplyFraming framing)
{
    framing.keepOpen =
        framing.keepOpen && answer.status == 200 && !framing.http10 && !m_closeAfterReply;
    m_closeAfterReply = !framing.keepOpen;
    m_state = State::Writing;
    m_socket->write(replyBytes(answer, framing));
    // A client that stops reading its reply is dropped like an idle one.
    m_timer.start(m_options.idleTimeout);
}

void HttpSession::onBytesWritten()
{
    if (m_state != State::Writing)
        return;
    if (m_socket->bytesToWrite() > 0) {
        m_timer.start(m_options.idleTimeout);
        return;
    }
    // Also set when the listener closed while this reply was being sent.
    if (m_closeAfterReply) {
        closeGracefully();
        return;
    }
    startRequest();
    readRequest();
}

void HttpSession::closeGracefully()
{
    m_state = State::Closing;
    m_input.clear();
    // Half-close: the client reads the whole reply and then the end of the
    // stream, while what it still sends is drained instead of answered with
    // a reset that could destroy the reply in flight.
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    m_socket->readAll();
    m_timer.start(m_options.lingerTimeout);
}

void HttpSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_timer.stop();
    m_socket->abort();
    deleteLater();
}
