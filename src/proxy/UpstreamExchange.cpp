// SPDX-License-Identifier: MIT

#include "UpstreamExchange.h"

#include "BodyDecoding.h"

#include <QHostAddress>
#include <QNetworkProxy>

namespace {

constexpr int maxRedirects = 5;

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

} // namespace

QFuture<QString> UpstreamExchange::start(const UpstreamRequest &first, const FetchOptions &options)
{
    // A target that would break the request line is a fault of the caller:
    // nothing is sent for it.
    if (const auto problem = targetProblem(first))
        return failedFuture<QString>(Failure(failureMessage(*problem, first.url())));
    auto *exchange = new UpstreamExchange(first, options);
    return exchange->m_promise.future();
}

UpstreamExchange::UpstreamExchange(const UpstreamRequest &first, const FetchOptions &options)
    : m_first(first)
    , m_timeout(options.timeout)
{
    m_promise.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &UpstreamExchange::onTimeout);
    m_timer.start(m_timeout);
    m_visited.append(first);
    send(first);
}

void UpstreamExchange::send(const UpstreamRequest &request)
{
    m_current = request;
    m_reply = std::make_unique<ReplyParser>();
    m_gzip.reset();
    m_body.clear();
    m_headerHandled = false;

    m_socket = new QTcpSocket(this);
    // The service is on this machine: a proxy from the environment has no part in it.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::connected, this, &UpstreamExchange::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &UpstreamExchange::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &UpstreamExchange::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &UpstreamExchange::onSocketError);
    m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), request.port);
}

void UpstreamExchange::onConnected()
{
    m_socket->write(requestHead(m_current));
}

void UpstreamExchange::onReadyRead()
{
    m_reply->feed(m_socket->readAll());
    advance();
}

void UpstreamExchange::onDisconnected()
{
    if (m_finished)
        return;
    m_reply->feed(m_socket->readAll());
    m_reply->feedEnd();
    advance();
}

void UpstreamExchange::onSocketError(QAbstractSocket::SocketError error)
{
    // A close by the service is the end of the reply, judged once the socket
    // has handed over what it still holds.
    if (m_finished || error == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(QStringLiteral("Connection failed: %1").arg(m_socket->errorString()));
}

void UpstreamExchange::onTimeout()
{
    fail(QStringLiteral("Timed out after %1 ms").arg(m_timeout.count()), Failure::Kind::TimedOut);
}

void UpstreamExchange::advance()
{
    if (m_finished)
        return;
    if (m_reply->failed()) {
        fail(m_reply->error());
        return;
    }
    if (!m_reply->headerDone())
        return;
    if (!m_headerHandled) {
        m_headerHandled = true;
        if (isRedirect(m_reply->status())) {
            followRedirect();
            return;
        }
        if (isGzip(m_reply->header("content-encoding")))
            m_gzip = std::make_unique<GzipDecoder>();
    }
    if (!takeBody())
        return;
    if (m_reply->complete())
        onComplete();
}

void UpstreamExchange::followRedirect()
{
    const std::optional<QByteArray> location = m_reply->header("location");
    if (!location) {
        fail(QStringLiteral("Redirect (status %1) without a location").arg(m_reply->status()));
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

bool UpstreamExchange::takeBody()
{
    const QByteArray piece = m_reply->takeBody();
    if (!m_gzip) {
        m_body += piece;
        return true;
    }
    if (m_gzip->feed(piece, m_body))
        return true;
    fail(m_gzip->error());
    return false;
}

void UpstreamExchange::onComplete()
{
    if (m_gzip && !m_gzip->finish()) {
        fail(m_gzip->error());
        return;
    }
    closeConnection();
    const Outcome<QString> text = decodeBody(m_body, m_reply->header("content-type"));
    if (text.ok())
        succeed(*text.value);
    else
        fail(text.failure->message());
}

void UpstreamExchange::closeConnection()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void UpstreamExchange::succeed(const QString &text)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    closeConnection();
    m_promise.addResult(text);
    m_promise.finish();
    deleteLater();
}

void UpstreamExchange::fail(const QString &reason, Failure::Kind kind)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    closeConnection();
    QString where = m_first.url();
    if (!(m_current == m_first))
        where += QStringLiteral(", redirected to ") + m_current.url();
    failPromise(m_promise, Failure(failureMessage(reason, where), kind));
    deleteLater();
}
