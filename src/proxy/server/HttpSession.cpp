// SPDX-License-Identifier: MIT

#include "proxy/server/HttpSession.h"

#include "proxy/SocketCalls.h"
#include "proxy/server/ConnectionBudget.h"
#include "proxy/server/RequestParser.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimerEvent>

#include <array>
#include <cerrno>
#include <utility>

namespace {
// Read at most this much at once, and this much in one event, so a client
// that sends faster than we answer is held back by TCP and a large request
// body does not hold up others.
constexpr qsizetype readChunk = 16 * 1024;
constexpr qint64 readPerEvent = 256 * 1024;

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}
} // namespace

HttpSession::HttpSession(int descriptor, const ProxyOptions &options, RequestHandler handler,
                         ConnectionBudget *budget, QObject *parent)
    : QObject(parent)
    , m_socket(descriptor)
    , m_options(options)
    , m_handler(std::move(handler))
    , m_budget(budget)
{
    if (m_budget)
        m_budget->take();
    // Accepted descriptors block; every call on this one must return at once.
    if (SocketCalls::setNonBlocking(m_socket))
        m_watch = SocketReadiness::instance().watch(m_socket, this);
    if (m_watch == 0) {
        end();
        return;
    }
    // The first request's head must be complete within the head time limit.
    startRequest();
    setDeadline(m_options.headTimeout);
    m_readBudget = readPerEvent;
    readRequest();
}

HttpSession::~HttpSession()
{
    leaveBudget();
    if (m_watch != 0)
        SocketReadiness::instance().forget(m_watch);
    if (m_socket >= 0)
        SocketCalls::closeSocket(m_socket);
}

void HttpSession::reclaim()
{
    end();
}

void HttpSession::closeWhenIdle()
{
    if (m_ended || m_state == State::Closing)
        return;
    if (m_state == State::Reading && !m_requestBegun && m_input.isEmpty())
        closeGracefully();
    else
        m_closeAfterReply = true;
}

void HttpSession::onReadiness(std::uint32_t events)
{
    if (m_ended)
        return;
    if (events & Ready::Error) {
        end();
        return;
    }
    if (events & (Ready::In | Ready::ReadHangUp | Ready::HangUp))
        m_readable = true;
    if (events & (Ready::ReadHangUp | Ready::HangUp))
        m_peerClosed = true;
    if ((events & Ready::Out) && !m_output.empty())
        flush();
    if (m_ended || !m_readable)
        return;
    m_readBudget = readPerEvent;
    if (m_state == State::Reading)
        readRequest();
    else if (m_state == State::Closing)
        drain();
    else if (m_state == State::Answering && m_peerClosed)
        onPeerClosedWhileAnswering(events);
    // While a request is answered or its reply written the client's next
    // bytes wait in the socket; they are read once the reply has gone.
}

void HttpSession::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId())
        return;
    m_timer.stop();
    if (m_deadline == 0)
        return;
    const qint64 now = nowMs();
    if (now >= m_deadline) {
        end();
        return;
    }
    m_timerDue = m_deadline;
    m_timer.start(int(m_deadline - now), this);
}

void HttpSession::setDeadline(std::chrono::milliseconds fromNow)
{
    const qint64 now = nowMs();
    m_deadline = now + fromNow.count();
    if (m_timer.isActive() && m_timerDue <= m_deadline)
        return; // fires early and is armed again then
    m_timerDue = m_deadline;
    m_timer.start(int(fromNow.count()), this);
}

void HttpSession::clearDeadline()
{
    m_deadline = 0;
}

void HttpSession::startRequest()
{
    m_state = State::Reading;
    setWaitingForClient(true);
    if (m_parser)
        m_parser->reset();
    else
        m_parser = std::make_unique<RequestParser>(m_options.maxHeadBytes);
    m_requestBegun = !m_input.isEmpty();
    m_inBody = false;
    m_continueSent = false;
    m_probeSent = false;
    // A kept-open connection may idle between requests; once a request has
    // begun, its head has to arrive in time.
    setDeadline(m_requestBegun ? m_options.headTimeout : m_options.idleTimeout);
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
                writeReply({431, "Request head too large\n"}, framing);
            else
                writeReply({400, "Bad request\n"}, framing);
            return;
        }
        if (m_parser->headComplete() && !m_inBody) {
            // The body is read and dropped; it only has to keep flowing.
            m_inBody = true;
            setDeadline(m_options.idleTimeout);
        }
        if (m_parser->expectsContinue() && !m_continueSent && !m_parser->isHttp10()) {
            m_continueSent = true;
            queue("HTTP/1.1 100 Continue\r\n\r\n");
            flush();
            if (m_ended)
                return;
        }
        if (!readSome())
            return;
    }
}

bool HttpSession::readSome()
{
    if (!m_readable)
        return false;
    if (m_readBudget <= 0) {
        SocketReadiness::instance().resumeSoon(m_watch);
        return false;
    }
    // Read on the stack and kept at the size received: a connection that
    // waits with a few bytes of a head holds a few bytes, not a whole chunk.
    std::array<char, readChunk> chunk;
    const std::ptrdiff_t got = SocketCalls::receive(m_socket, chunk.data(), chunk.size());
    if (got > 0)
        m_input.append(chunk.data(), qsizetype(got));
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            m_readable = errno == EINTR;
            return m_readable;
        }
        end();
        return false;
    }
    if (got == 0) {
        // The client has gone; an unfinished request goes nowhere.
        end();
        return false;
    }
    m_readBudget -= got;
    // A short read emptied the socket, and what comes next raises a new
    // event; only the end of the stream, once announced, is read for.
    if (got < readChunk && !m_peerClosed)
        m_readable = false;
    if (!m_requestBegun) {
        m_requestBegun = true;
        setDeadline(m_options.headTimeout);
    } else if (m_inBody) {
        setDeadline(m_options.idleTimeout);
    }
    return true;
}

void HttpSession::answerRequest()
{
    m_state = State::Answering;
    setWaitingForClient(false);
    clearDeadline();
    const ReplyFraming framing{m_parser->isHttp10(), m_parser->isHead(), m_parser->keepAlive()};
    const std::optional<RequestTarget> target = RequestTarget::parse(m_parser->target());
    if (!target) {
        writeReply({400, "Bad request target\n"}, framing);
        return;
    }
    PendingFetch fetch =
        m_handler(*target, ConnectionSide(m_socket),
                  [session = QPointer<HttpSession>(this), framing](ProxyAnswer answer) {
                      if (session && !session->m_ended && session->m_state == State::Answering)
                          session->writeReply(answer, framing);
                  });
    // An answer given at once has moved the session on already, perhaps to
    // the next request and a fetch of its own.
    if (!fetch.pending() || m_ended || m_state != State::Answering)
        return;
    m_fetch = std::move(fetch);
    if (m_peerClosed)
        onPeerClosedWhileAnswering(0);
}

// The client has shut its sending side while its request waits for the
// service. Either it has gone, or it only marked the end of its request (as
// tools that speak HTTP/1.0 do) and still reads. Only a write tells the two
// apart: a client that has gone answers it with a reset, which ends the
// session and aborts the fetch. HTTP/1.1 has an interim reply that every
// client must accept; an HTTP/1.0 client may get nothing before its reply,
// so that reply is the test.
void HttpSession::onPeerClosedWhileAnswering(std::uint32_t events)
{
    if (events & Ready::HangUp) {
        end(); // neither way is open any more
        return;
    }
    if (m_probeSent || m_parser->isHttp10())
        return;
    m_probeSent = true;
    queue("HTTP/1.1 100 Continue\r\n\r\n");
    flush();
}

void HttpSession::writeReply(const ProxyAnswer &answer, ReplyFraming framing)
{
    framing.keepOpen =
        framing.keepOpen && answer.status == 200 && !framing.http10 && !m_closeAfterReply;
    m_closeAfterReply = !framing.keepOpen;
    m_state = State::Writing;
    setWaitingForClient(false);
    ReplyBytes reply = replyBytes(answer, framing);
    queue(std::move(reply.head));
    queue(std::move(reply.body));
    queue(std::move(reply.tail));
    // A client that stops reading its reply is dropped like an idle one.
    setDeadline(m_options.idleTimeout);
    flush();
}

void HttpSession::queue(QByteArray bytes)
{
    if (!bytes.isEmpty())
        m_output.push_back(std::move(bytes));
}

void HttpSession::flush()
{
    while (!m_output.empty()) {
        std::array<QByteArrayView, 4> pieces;
        std::size_t count = 0;
        for (; count < pieces.size() && m_outputFirst + count < m_output.size(); ++count) {
            const QByteArray &piece = m_output[m_outputFirst + count];
            const qsizetype skip = count == 0 ? m_outputSent : 0;
            pieces[count] = QByteArrayView(piece.constData() + skip, piece.size() - skip);
        }
        std::ptrdiff_t sent = SocketCalls::sendPieces(
            m_socket, std::span<const QByteArrayView>(pieces.data(), count));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return; // Ready::Out follows when there is room
            end();
            return;
        }
        while (sent > 0) {
            const qsizetype left = m_output[m_outputFirst].size() - m_outputSent;
            if (sent < left) {
                m_outputSent += sent;
                break;
            }
            sent -= left;
            m_output[m_outputFirst] = QByteArray(); // its bytes are not held longer
            ++m_outputFirst;
            m_outputSent = 0;
        }
        if (m_outputFirst == m_output.size()) {
            m_output.clear();
            m_outputFirst = 0;
        }
        // Progress: a client that reads slowly is not an idle one.
        if (m_state == State::Writing && !m_output.empty())
            setDeadline(m_options.idleTimeout);
    }
    if (m_state == State::Writing)
        onReplySent();
}

void HttpSession::onReplySent()
{
    // Also set when the listener closed while this reply was being sent.
    if (m_closeAfterReply) {
        closeGracefully();
        return;
    }
    startRequest();
    m_readBudget = readPerEvent;
    readRequest();
}

void HttpSession::closeGracefully()
{
    m_state = State::Closing;
    m_input.clear();
    // Half-close: the client reads the whole reply and then the end of the
    // stream, while what it still sends is drained instead of answered with
    // a reset that could destroy the reply in flight.
    SocketCalls::shutdownSending(m_socket);
    setDeadline(m_options.lingerTimeout);
    drain();
}

void HttpSession::drain()
{
    std::array<char, readChunk> discarded;
    while (!m_ended && m_readable) {
        if (m_readBudget <= 0) {
            SocketReadiness::instance().resumeSoon(m_watch);
            return;
        }
        const std::ptrdiff_t got =
            SocketCalls::receive(m_socket, discarded.data(), discarded.size());
        if (got > 0) {
            m_readBudget -= got;
        } else if (got < 0 && errno == EAGAIN) {
            m_readable = false;
        } else if (!(got < 0 && errno == EINTR)) {
            end(); // the client has read it all and closed, or reset
        }
    }
}

void HttpSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_timer.stop();
    // Nothing is left to wait for: the service's connection closes too.
    m_fetch.abort();
    if (m_watch != 0)
        SocketReadiness::instance().forget(m_watch);
    m_watch = 0;
    // Closed now, so the client sees the end at once; deleted once the loop
    // is done with whatever is under way.
    SocketCalls::closeSocket(m_socket);
    m_socket = -1;
    // Its place is free now that its descriptor is; a listener waiting for
    // room may accept at once.
    leaveBudget();
    deleteLater();
}

void HttpSession::setWaitingForClient(bool waiting)
{
    if (m_budget)
        m_budget->setWaiting(this, waiting);
}

void HttpSession::leaveBudget()
{
    if (!m_budget)
        return;
    const QPointer<ConnectionBudget> budget = std::exchange(m_budget, nullptr);
    budget->setWaiting(this, false);
    budget->giveBack(1);
}
