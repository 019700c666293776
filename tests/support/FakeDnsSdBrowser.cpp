// SPDX-License-Identifier: MIT

#include "FakeDnsSdBrowser.h"

#include "common/Pending.h"

#include <QTimer>

namespace {
QString labelOf(const DnsName &name)
{
    return name.isEmpty() ? QString() : QString::fromUtf8(name.first());
}
} // namespace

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

void FakeDnsSdBrowser::tell(const QString &line)
{
    told << line;
    if (onTold)
        onTold(line);
}

void FakeDnsSdBrowser::setSearching(const QString &, bool searching)
{
    tell(searching ? QStringLiteral("searching") : QStringLiteral("not searching"));
}

void FakeDnsSdBrowser::lookAgain(const QString &)
{
    tell(QStringLiteral("look again"));
}

void FakeDnsSdBrowser::setServed(const QString &, const DnsName &instance, bool served)
{
    if (served)
        servedNames << instance;
    tell((served ? QStringLiteral("serving ") : QStringLiteral("not serving ")) +
         labelOf(instance));
}

void FakeDnsSdBrowser::setRejected(const QString &, const DnsName &instance, bool rejected)
{
    tell((rejected ? QStringLiteral("rejected ") : QStringLiteral("not rejected ")) +
         labelOf(instance));
}

void FakeDnsSdBrowser::browseEnded(const QString &)
{
    tell(QStringLiteral("ended"));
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

InstanceRecords fakeRecords(const QString &name, const QList<quint16> &ports)
{
    InstanceRecords records;
    records.name = DnsName{name.toUtf8(), "_oscjson", "_tcp", "local"};
    records.type = QStringLiteral("_oscjson._tcp");
    records.host = DnsName{"gaming-pc", "local"};
    records.ports = ports;
    return records;
}

InstanceRecords fakeRecords(const FoundService &listed)
{
    InstanceRecords records = fakeRecords(listed.name.value_or(QString()));
    if (listed.port)
        records.ports = {*listed.port};
    records.txt = listed.txt;
    return records;
}

FoundService fakeInstance(const QString &name, std::optional<quint16> port)
{
    return fakeRecords(name).atPort(port);
}
