// SPDX-License-Identifier: MIT

#include "FakeDnsSdBrowser.h"

#include "common/Pending.h"

#include <QTimer>

QFuture<void> FakeDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    browseRequests.append({browseId, serviceType, promise});
    if (autoBegin) {
        promise->finish();
        // Like a real browser, the report comes later on the event loop.
        QTimer::singleShot(0, this, [this, browseId] { emit browsingBegun(browseId); });
    }
    return promise->future();
}

QFuture<FoundService> FakeDnsSdBrowser::resolve(const QString &browseId,
                                                const FoundService &instance)
{
    auto promise = std::make_shared<QPromise<FoundService>>();
    promise->start();
    resolveRequests.append({browseId, instance, promise});
    if (autoResolvePort) {
        FoundService resolved = instance;
        resolved.port = autoResolvePort;
        resolved.host = QStringLiteral("gaming-pc.local");
        promise->addResult(resolved);
        promise->finish();
    }
    return promise->future();
}

void FakeDnsSdBrowser::setSearching(const QString &, bool searching)
{
    told << (searching ? QStringLiteral("searching") : QStringLiteral("not searching"));
}

void FakeDnsSdBrowser::lookAgain(const QString &)
{
    told << QStringLiteral("look again");
}

void FakeDnsSdBrowser::setServed(const QString &, const FoundService &instance, bool served)
{
    told << (served ? QStringLiteral("serving ") : QStringLiteral("not serving ")) +
                instance.name.value_or(QString());
}

void FakeDnsSdBrowser::browseEnded(const QString &)
{
    told << QStringLiteral("ended");
}

void FakeDnsSdBrowser::accept(int request)
{
    browseRequests[request].accepted->finish();
}

void FakeDnsSdBrowser::refuse(int request, const QString &message)
{
    failPromise(*browseRequests[request].accepted, Failure(message));
}

void FakeDnsSdBrowser::begin(int request)
{
    emit browsingBegun(browseRequests[request].browseId);
}

void FakeDnsSdBrowser::answer(int resolveRequest, const FoundService &resolved)
{
    auto &promise = *resolveRequests[resolveRequest].answer;
    promise.addResult(resolved);
    promise.finish();
}

void FakeDnsSdBrowser::failResolution(int resolveRequest)
{
    failPromise(*resolveRequests[resolveRequest].answer, Failure(QStringLiteral("timeout")));
}

FoundService fakeInstance(const QString &name, std::optional<quint16> port)
{
    FoundService s;
    s.name = name;
    s.type = QStringLiteral("_oscjson._tcp");
    s.port = port;
    return s;
}
