// SPDX-License-Identifier: MIT

#include "proxy/ForwardRequest.h"

#include "common/Console.h"
#include "proxy/HostInfoOscAddress.h"

#include <QPointer>

namespace {
// Names the request in a failure line; built only when one is written.
QString relaying(const RequestTarget &request)
{
    return QStringLiteral("Relaying ") + request.path +
           (request.query.isEmpty() ? QString() : QLatin1Char('?') + request.query);
}

ProxyAnswer failedAnswer(const Failure &failure)
{
    if (failure.kind() == Failure::Kind::TimedOut)
        return {504, "The OSCQuery service did not answer in time\n"};
    return {502, "The OSCQuery service could not be reached\n"};
}

// The numeric IPv4 address the client reached us at, when its request asks
// for HOST_INFO; empty otherwise (the game's OSC input is IPv4 only).
QByteArray oscAddressFor(const RequestTarget &request, const ConnectionSide &connection)
{
    if (!asksHostInfo(request.query))
        return {};
    const QHostAddress local = connection.localAddress();
    if (local.protocol() != QAbstractSocket::IPv4Protocol)
        return {};
    return local.toString().toLatin1();
}
} // namespace

Forwarded forwardRequest(const RequestTarget &request, const ConnectionSide &connection,
                         ServiceBrowse &browse, const ProxyOptions &options, AnswerDone answered)
{
    if (options.requestLines) {
        Console::debugLine(request.path);
        Console::debugLine(request.query);
    }

    const std::optional<FoundService> served = browse.servedService();
    if (!served || !served->port) {
        const bool closing = options.closeWithoutService;
        Console::unawaitedFailure(
            relaying(request) + QStringLiteral(": no OSCJSON mDNS service found") +
            (closing ? QStringLiteral("; the proxy stops listening") : QString()));
        Forwarded forwarded;
        if (closing)
            forwarded.closeListener =
                QStringLiteral("a request came while no OSCJSON mDNS service was detected");
        answered(ProxyAnswer{503, "No OSCQuery service is available\n"});
        return forwarded;
    }

    // The outcome is awaited here, not by the connection; a client that goes
    // aborts the fetch, which then reports nothing.
    const quint16 port = *served->port;
    Forwarded forwarded;
    forwarded.fetch = fetchUpstreamUtf8(
        port, request.path, request.query, options.fetch,
        [answered = std::move(answered), request, port, browse = QPointer(&browse),
         oscAddress = oscAddressFor(request, connection)](Outcome<QByteArray> text) {
            if (text.ok()) {
                if (!oscAddress.isEmpty())
                    *text.value = withOscAddress(*text.value, oscAddress);
                answered(ProxyAnswer{200, std::move(*text.value)});
                return;
            }
            // A service that has quit refuses: the browse has it checked again.
            if (text.failure->kind() == Failure::Kind::Refused && browse)
                browse->fetchRefused(port);
            Console::unawaitedFailure(relaying(request) + QStringLiteral(": ") +
                                      text.failure->message());
            answered(failedAnswer(*text.failure));
        });
    return forwarded;
}
