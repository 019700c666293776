// SPDX-License-Identifier: MIT

#include "ForwardRequest.h"

#include "ProxyListener.h"
#include "common/Console.h"
#include "common/Pending.h"

#include <QCoreApplication>

#include <memory>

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
        return {504, QStringLiteral("The OSCQuery service did not answer in time\n")};
    return {502, QStringLiteral("The OSCQuery service could not be reached\n")};
}
} // namespace

QFuture<ProxyAnswer> forwardRequest(const RequestTarget &request, const ServiceBrowse &browse,
                                    ProxyListener &listener, const FetchOptions &fetch)
{
    Console::debugLine(request.path);
    Console::debugLine(request.query);

    const QList<FoundService> found = browse.foundServices();
    if (found.isEmpty() || !found.first().port) {
        Console::unawaitedFailure(
            relaying(request) +
            QStringLiteral(": no OSCJSON mDNS service found; the proxy stops listening"));
        listener.close();
        return readyFuture(ProxyAnswer{503, QStringLiteral("No OSCQuery service is available\n")});
    }

    auto answer = std::make_shared<QPromise<ProxyAnswer>>();
    answer->start();
    // The outcome is awaited by the application, not the connection, so a
    // failure is reported even when the client has gone away meanwhile.
    whenFinished(fetchUpstream(*found.first().port, request.path, request.query, fetch),
                 QCoreApplication::instance(), [answer, request](QFuture<QString> text) {
                     const Outcome<QString> outcome = outcomeOf(text);
                     if (outcome.ok()) {
                         answer->addResult(ProxyAnswer{200, *outcome.value});
                     } else {
                         Console::unawaitedFailure(relaying(request) + QStringLiteral(": ") +
                                                   outcome.failure->message());
                         answer->addResult(failedAnswer(*outcome.failure));
                     }
                     answer->finish();
                 });
    return answer->future();
}
