// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamRequest.h"

#include "proxy/JoinedBytes.h"

#include <QUrl>

namespace {

const QString loopbackHost = QStringLiteral("127.0.0.1");

// The host header's value: the port goes unsaid when it is HTTP's own.
QByteArrayView portSuffix(char (&buffer)[24], quint16 port)
{
    if (port == 80)
        return {};
    QByteArrayView digits = digitsOf(buffer, port);
    buffer[sizeof buffer - digits.size() - 1] = ':';
    return QByteArrayView(digits.data() - 1, digits.size() + 1);
}

QByteArray hostAndPort(quint16 port)
{
    char digits[24];
    QByteArray host;
    writeJoined(host, {"127.0.0.1", portSuffix(digits, port)});
    return host;
}

// Appends text that is ASCII as its bytes; false, with out as it was, for
// any other text.
bool appendAscii(QByteArray &out, const QString &text)
{
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char *bytes = out.data() + start;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            out.resize(start);
            return false;
        }
        *bytes++ = char(c.unicode());
    }
    return true;
}

// Bytes that would end the request target early, start a fragment or smuggle
// in another line.
bool breaksRequestLine(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == ' ' || c == '#';
}

// The C1 controls U+0080 to U+009F, as UTF-8.
bool startsC1Control(QByteArrayView bytes, qsizetype at)
{
    return at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xc2 &&
           static_cast<unsigned char>(bytes[at + 1]) <= 0x9f;
}

QString printable(const QByteArray &target)
{
    QByteArray text;
    for (char c : target) {
        if (breaksRequestLine(c))
            text +=
                '%' + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
        else
            text += c;
    }
    return QString::fromUtf8(text);
}

} // namespace

QString UpstreamRequest::url() const
{
    return QStringLiteral("http://") + QString::fromLatin1(hostAndPort(port)) + printable(target);
}

UpstreamRequest firstRequest(quint16 port, const QString &path, const QString &query)
{
    UpstreamRequest request;
    request.port = port;
    QByteArray &target = request.target;
    // A relayed target is ASCII by now: its bytes are written straight into
    // one buffer, and only other text goes through UTF-8 encoding.
    target.reserve((path.isEmpty() ? 1 : path.size()) + 1 + query.size());
    if (path.isEmpty())
        target += '/';
    else if (!appendAscii(target, path))
        target = path.toUtf8();
    target += '?';
    if (!appendAscii(target, query))
        target += query.toUtf8();
    return request;
}

std::optional<QString> targetProblem(const UpstreamRequest &request)
{
    const QByteArray &target = request.target;
    const QString refusal = QStringLiteral("Refusing to send request target \"%1\": %2");
    if (!target.startsWith('/'))
        return refusal.arg(printable(target), QStringLiteral("it does not start with \"/\""));
    for (qsizetype at = 0; at < target.size(); ++at) {
        if (breaksRequestLine(target[at]) || startsC1Control(target, at)) {
            return refusal.arg(printable(target),
                               QStringLiteral("it holds a control character, a space or \"#\""));
        }
    }
    return std::nullopt;
}

Outcome<UpstreamRequest> redirectedRequest(const UpstreamRequest &from, const QByteArray &location)
{
    const QUrl base = QUrl::fromEncoded("http://" + hostAndPort(from.port) + from.target);
    const QUrl next = base.resolved(QUrl::fromEncoded(location));
    if (!next.isValid()) {
        return failedOutcome<UpstreamRequest>(
            QStringLiteral("Redirect to an invalid location \"%1\"")
                .arg(QString::fromLatin1(location)));
    }
    if (next.scheme() != QLatin1String("http") || next.host() != loopbackHost) {
        return failedOutcome<UpstreamRequest>(
            QStringLiteral("Refusing to follow a redirect to %1: only http://127.0.0.1 is fetched")
                .arg(next.toDisplayString(QUrl::RemoveUserInfo)));
    }
    UpstreamRequest request;
    request.port = quint16(next.port(80));
    request.target = next.path(QUrl::FullyEncoded).toLatin1();
    if (request.target.isEmpty())
        request.target = "/";
    if (next.hasQuery())
        request.target += '?' + next.query(QUrl::FullyEncoded).toLatin1();
    if (const auto problem = targetProblem(request))
        return failedOutcome<UpstreamRequest>(*problem);
    Outcome<UpstreamRequest> outcome;
    outcome.value = std::move(request);
    return outcome;
}

QByteArray requestHead(const UpstreamRequest &request)
{
    QByteArray head;
    writeRequestHead(request, head);
    return head;
}

void writeRequestHead(const UpstreamRequest &request, QByteArray &head)
{
    char digits[24];
    writeJoined(head, {"GET ", request.target, " HTTP/1.1\r\nhost: 127.0.0.1",
                       portSuffix(digits, request.port),
                       "\r\naccept-encoding: gzip\r\n"
                       "user-agent: Portlantern/" PORTLANTERN_VERSION "\r\n\r\n"});
}
