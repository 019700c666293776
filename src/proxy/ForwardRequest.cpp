#include "ForwardRequest.h"

#include "ProxyListener.h"
#include "common/Console.h"
#include "common/Pending.h"

#include <QCoreApplication>

#include <memory>

QFuture<ProxyAnswer> forwardRequest(const RequestTarget &request, const ServiceBrowse &browse,
                                    ProxyListener &listener, const FetchOptions &fetch)
{
    Console::debugLine(request.path);
    Console::debugLine(request.query);
    const QString what = QStringLiteral("Relaying ") + request.path +
                         (request.query.isEmpty() ? QString() : QLatin1Char('?') + request.query);

    const QList<FoundService> found = browse.foundServices();
    if (found.isEmpty() || !found.first().port) {
        Console::unawaitedFailure(
            what + QStringLiteral(": no OSCJSON mDNS service found; the proxy stops listening"));
        listener.close();
        return readyFuture(ProxyAnswer{503, QStringLiteral("No OSCQuery service is available\n")});
    }

    auto answer = std::make_shared<QPromise<ProxyAnswer>>();
    answer->start();
    // The outcome is awaited by the application, not the connection, so a
    // failure is reported even when the client has gone away meanwhile.
    whenFinished(
        fetchUpstream(*found.first().port, request.path, request.query, fetch),
        QCoreApplication::instance(), [answer, what](QFuture<QString> text) {
            const Outcome<QString> outcome = outcomeOf(text);
            if (outcome.ok()) {
                answer->addResult(ProxyAnswer{200, *outcome.value});
            } else if (outcome.failure->kind() == Failure::Kind::TimedOut) {
                Console::unawaitedFailure(what + QStringLiteral(": ") + outcome.failure->message());
                answer->addResult(ProxyAnswer{
                    504, QStringLiteral("The OSCQuery service did not answer in time\n")});
            } else {
                Console::unawaitedFailure(what + QStringLiteral(": ") + outcome.failure->message());
                answer->addResult(ProxyAnswer{
                    502, QStringLiteral("The OSCQuery service could not be reached\n")});
            }
            answer->finish();
        });
    return answer->future();
}
