// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamExchange.h"

#include "proxy/SocketCalls.h"
#include "proxy/SocketSystemHeaders.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr int maxRedirects = 5;
// What one event may read from the service, and inflate: a few milliseconds
// of work, after which the loop serves others before this fetch goes on.
constexpr qsizetype readChunk = 64 * 1024;
constexpr qsizetype stepBytes = 256 * 1024;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isGzip(const std::optional<QByteArray> &contentEncoding)
{
    if (!contentEncoding)
        return false;
    const QByteArray coding = contentEncoding->trimmed().toLower();
    return coding == "gzip" || coding == "x-gzip";
}

QString failureMessage(const QString &reason, const QString &where)
{
    return QStringLiteral("%1 (fetching %2)").arg(reason, where);
}

QString connectionFailed(int error)
{
    return QStringLiteral("Connection failed: %1").arg(SocketCalls::errorText(error));
}

// A refused connection tells that nothing listens at the port any more.
Failure::Kind connectionFailureKind(int error)
{
    return error == ECONNREFUSED ? Failure::Kind::Refused : Failure::Kind::Other;
}

// One thread reads every upstream socket, so one buffer serves them all.
char *readBuffer()
{
    static std::array<char, readChunk> buffer;
    return buffer.data();
}

} // namespace

PendingFetch UpstreamExchange::start(const UpstreamRequest &first, const FetchOptions &options,
                                     FetchDone done)
{
    auto *exchange = new UpstreamExchange(first, options, std::move(done));
    // Failed before anything was sent: the caller hears of it on the next
    // round of the loop, as a limit that is due at once.
    if (exchange->m_outcome)
        FetchDeadlines::instance().add(*exchange, std::chrono::milliseconds(0));
    return PendingFetch(exchange);
}

UpstreamExchange::UpstreamExchange(const UpstreamRequest &first, const FetchOptions &options,
                                   FetchDone done)
    : m_first(first)
    , m_options(options)
    , m_done(std::move(done))
{
    m_reply.setBodySink(this);
    // A target that would break the request line is a fault of the caller:
    // nothing is sent for it.
    if (const auto problem = targetProblem(first)) {
        m_outcome.emplace();
        m_outcome->failure = Failure(failureMessage(*problem, first.url()));
        return;
    }
    FetchDeadlines::instance().add(*this, options.timeout);
    send(first);
}

UpstreamExchange::~UpstreamExchange()
{
    if (m_handle)
        m_handle->m_exchange = nullptr;
    closeConnection();
}

void UpstreamExchange::send(const UpstreamRequest &request, Connecting how)
{
    m_current = request;
    m_reply.reset();
    m_gzip.reset();
    m_text.reset();
    m_headerHandled = false;
    writeRequestHead(request, m_requestHead);
    m_requestSent = 0;
    m_answerBegun = false;
    m_peerEnded = false;
    m_drained = false;

    m_connection.reset();
    if (how == Connecting::MayReuse && m_options.pool)
        m_connection = m_options.pool->take(request.port);
    m_reused = bool(m_connection);
    if (m_reused) {
        m_connection->setHolder(this);
        m_connected = true;
    } else {
        m_connected = false;
        m_connection = UpstreamConnection::open(request.port, this);
        if (!m_connection) {
            const int error = errno;
            fail(connectionFailed(error), connectionFailureKind(error));
            return;
        }
    }
    // On loopback the connection is usually made by now: the request goes at
    // once, without waiting for a round through the loop.
    writeRequest();
}

void UpstreamExchange::onConnectionReady(UpstreamConnection &, std::uint32_t events)
{
    if (events & (Ready::ReadHangUp | Ready::HangUp | Ready::Error))
        m_peerEnded = true;
    step(events);
    if (m_outcome)
        deliver();
}

bool UpstreamExchange::retryable() const
{
    return m_reused && !m_answerBegun && !m_retried && !m_outcome;
}

void UpstreamExchange::retry()
{
    m_retried = true;
    send(m_current, Connecting::Fresh);
}

void UpstreamExchange::onDeadline()
{
    // An outcome reached already is one that failed before anything was sent.
    if (!m_outcome) {
        fail(QStringLiteral("Timed out after %1 ms").arg(m_options.timeout.count()),
             Failure::Kind::TimedOut);
        closeConnection();
    }
    deliver();
}

void UpstreamExchange::step(std::uint32_t events)
{
    if (!m_connected) {
        if (events & (Ready::Error | Ready::HangUp)) {
            const int error = SocketCalls::pendingError(m_connection->socket());
            fail(connectionFailed(error ? error : ECONNRESET), connectionFailureKind(error));
            return;
        }
        if (events & Ready::Out)
            writeRequest();
        if (!m_connected || m_outcome)
            return;
    } else if (m_requestSent < m_requestHead.size() && (events & Ready::Out)) {
        const UpstreamConnection *connection = m_connection.get();
        writeRequest();
        if (m_outcome || m_connection.get() != connection)
            return;
    }
    m_stepBudget = stepBytes;
    if (m_reply.paused() || (m_gzip && m_gzip->hasPendingOutput())) {
        if (!inflatePending())
            return;
        m_reply.resume();
        advance();
        if (m_outcome)
            return;
        if (m_reply.paused()) {
            SocketReadiness::instance().resumeSoon(m_connection->watch());
            return;
        }
    }
    readReply();
}

void UpstreamExchange::writeRequest()
{
    while (m_requestSent < m_requestHead.size()) {
        const std::ptrdiff_t sent = SocketCalls::sendBytes(
            m_connection->socket(), m_requestHead.constData() + m_requestSent,
            size_t(m_requestHead.size() - m_requestSent));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == ENOTCONN)
                return; // still connecting, or the buffer is full: Ready::Out follows
            if (!m_connected) {
                const int error = errno;
                fail(connectionFailed(error), connectionFailureKind(error));
                return;
            }
            if (retryable())
                retry();
            // Otherwise the service has closed: what it sent is its answer.
            return;
        }
        m_connected = true;
        m_requestSent += sent;
    }
}

void UpstreamExchange::readReply()
{
    while (!m_outcome) {
        if (m_stepBudget <= 0) {
            SocketReadiness::instance().resumeSoon(m_connection->watch());
            return;
        }
        const std::ptrdiff_t got =
            SocketCalls::receive(m_connection->socket(), readBuffer(), size_t(readChunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            if (retryable()) {
                retry();
                return;
            }
            // A close, or a reset, ends the reply; the parser judges whether
            // it was complete.
            m_peerEnded = true;
            m_reply.feedEnd();
            advance();
            if (!m_outcome && !m_reply.complete())
                fail(QStringLiteral("Connection closed before the reply was complete"));
            return;
        }
        m_answerBegun = true;
        m_drained = got < readChunk;
        m_stepBudget -= got;
        const UpstreamConnection *connection = m_connection.get();
        m_reply.feed(QByteArrayView(readBuffer(), got));
        advance();
        // A redirect, or a retry, has moved on to another connection, with
        // events of its own.
        if (m_connection.get() != connection)
            return;
        if (m_reply.paused()) {
            if (!m_outcome)
                SocketReadiness::instance().resumeSoon(m_connection->watch());
            return;
        }
    }
}

void UpstreamExchange::advance()
{
    if (m_outcome)
        return;
    if (!m_headerHandled && m_reply.headerDone() && !m_reply.failed()) {
        m_headerHandled = true;
        if (!onHeader())
            return;
        // The body that came with the head waited for its decoding to be chosen.
        m_reply.resume();
    }
    if (const QString error = bodyError(); !error.isEmpty()) {
        fail(error);
        return;
    }
    if (m_reply.failed()) {
        fail(m_reply.error());
        return;
    }
    if (m_reply.complete())
        onComplete();
}

// Whether the head leads to another request rather than to a body to decode.
bool UpstreamExchange::leadsElsewhere() const
{
    // A service may answer 408 on a connection it is closing for idling,
    // before it saw the request that was sent meanwhile (RFC 9110, 15.5.9).
    return (m_reply.status() == 408 && m_reused && !m_retried) || isRedirect(m_reply.status());
}

// Moves on to the next request, or chooses how the body is decoded; false
// when the fetch goes no further here.
bool UpstreamExchange::onHeader()
{
    if (leadsElsewhere()) {
        if (isRedirect(m_reply.status()))
            followRedirect();
        else
            retry();
        return false;
    }
    return chooseDecoding();
}

bool UpstreamExchange::chooseDecoding()
{
    // A final answer of another status is refused at its head, the body unread.
    if (m_options.onlyStatus && m_reply.status() != *m_options.onlyStatus) {
        fail(QStringLiteral("status %1").arg(m_reply.status()), Failure::Kind::OtherStatus);
        return false;
    }
    const Outcome<Charset> charset = charsetFor(m_reply.header("content-type"));
    if (!charset.ok()) {
        fail(charset.failure->message());
        return false;
    }
    m_text.emplace(*charset.value, m_options.maxBodyBytes);
    if (isGzip(m_reply.header("content-encoding")))
        m_gzip = std::make_unique<GzipDecoder>();
    else if (const std::optional<quint64> length = m_reply.contentLength())
        m_text->expect(qsizetype(qMin<quint64>(*length, quint64(m_options.maxBodyBytes))));
    return true;
}

qsizetype UpstreamExchange::takeBodyPiece(QByteArrayView piece)
{
    if (m_outcome)
        return 0;
    if (!m_text) {
        // The body's first bytes follow its head: its decoding is chosen
        // here, so they are decoded where they lie. A head that leads to
        // another request waits until the parser is done with these bytes.
        if (m_headerHandled || leadsElsewhere())
            return 0;
        m_headerHandled = true;
        if (!chooseDecoding())
            return 0;
    }
    if (!m_gzip) {
        if (!m_text->feed(piece))
            return 0;
        return piece.size();
    }
    if (m_stepBudget <= 0)
        return 0;
    const qsizetype used =
        m_gzip->inflateSome(piece, m_stepBudget, [this](QByteArrayView inflated) {
            m_stepBudget -= inflated.size();
            return m_text->feed(inflated);
        });
    return used < 0 ? 0 : used;
}

bool UpstreamExchange::inflatePending()
{
    while (m_gzip && m_gzip->hasPendingOutput()) {
        if (m_stepBudget <= 0) {
            SocketReadiness::instance().resumeSoon(m_connection->watch());
            return false;
        }
        const qsizetype used =
            m_gzip->inflateSome({}, m_stepBudget, [this](QByteArrayView inflated) {
                m_stepBudget -= inflated.size();
                return m_text->feed(inflated);
            });
        if (used < 0) {
            fail(bodyError());
            return false;
        }
    }
    return true;
}

QString UpstreamExchange::bodyError() const
{
    if (m_text && !m_text->error().isEmpty())
        return m_text->error();
    return m_gzip ? m_gzip->error() : QString();
}

void UpstreamExchange::followRedirect()
{
    // Most fetches meet no redirect: the first request is listed at the first.
    if (m_visited.isEmpty())
        m_visited.append(m_first);
    const std::optional<QByteArray> location = m_reply.header("location");
    if (!location) {
        fail(QStringLiteral("Redirect (status %1) without a location").arg(m_reply.status()));
        return;
    }
    if (m_visited.size() > maxRedirects) {
        fail(QStringLiteral("Too many redirects: more than %1").arg(maxRedirects));
        return;
    }
    const Outcome<UpstreamRequest> next = redirectedRequest(m_current, *location);
    if (!next.ok()) {
        fail(next.failure->message());
        return;
    }
    if (m_visited.contains(*next.value)) {
        fail(QStringLiteral("Redirect loop: %1 was visited already").arg(next.value->url()));
        return;
    }
    m_visited.append(*next.value);
    closeConnection();
    send(*next.value);
}

void UpstreamExchange::onComplete()
{
    if (m_gzip) {
        if (!inflatePending())
            return; // goes on after others were served
        if (!m_gzip->finish()) {
            fail(m_gzip->error());
            return;
        }
    }
    if (!m_text->finish()) {
        fail(m_text->error());
        return;
    }
    succeed(m_text->takeText());
}

void UpstreamExchange::abort()
{
    // The exchange calls out only once it is gone (done), so nothing of it is
    // on the stack here.
    m_done = nullptr;
    delete this;
}

void UpstreamExchange::closeConnection()
{
    m_connection.reset();
}

// Whether the connection may carry the next fetch: its answer was read whole,
// framed by its own length, with nothing after it, and the service neither
// closed it nor said it would.
bool UpstreamExchange::reusable()
{
    if (!m_options.pool || !m_connection || !m_outcome || !m_outcome->ok() || !m_reply.complete() ||
        !m_reply.keepAlive() || m_reply.overran() || m_peerEnded)
        return false;
    if (m_drained)
        return true;
    // The answer ended inside a full read: what else waits is read now, and
    // anything at all rules the connection out.
    char next;
    std::ptrdiff_t got;
    do {
        got = SocketCalls::receive(m_connection->socket(), &next, 1);
    } while (got < 0 && errno == EINTR);
    return got < 0 && errno == EAGAIN;
}

void UpstreamExchange::succeed(QByteArray text)
{
    if (m_outcome)
        return;
    m_outcome.emplace();
    m_outcome->value = std::move(text);
}

void UpstreamExchange::fail(const QString &reason, Failure::Kind kind)
{
    if (m_outcome)
        return;
    QString where = m_first.url();
    if (!(m_current == m_first) && !m_current.target.isEmpty())
        where += QStringLiteral(", redirected to ") + m_current.url();
    m_outcome.emplace();
    m_outcome->failure = Failure(failureMessage(reason, where), kind);
}

void UpstreamExchange::deliver()
{
    // The connection is closed, or left to the pool, before the caller hears
    // of the outcome: the caller's next fetch may take it.
    if (reusable()) {
        m_options.pool->keep(std::move(m_connection));
    }
    closeConnection();
    FetchDeadlines::instance().remove(*this);
    FetchDone done = std::move(m_done);
    Outcome<QByteArray> outcome = std::move(*m_outcome);
    delete this;
    if (done)
        done(std::move(outcome));
}
