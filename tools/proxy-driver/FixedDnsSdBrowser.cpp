// SPDX-License-Identifier: MIT

#include "FixedDnsSdBrowser.h"

#include "common/Pending.h"

#include <QTimer>

FixedDnsSdBrowser::FixedDnsSdBrowser(quint16 port, QObject *parent)
    : DnsSdBrowser(parent)
    , m_port(port)
{
}

QFuture<void> FixedDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    QTimer::singleShot(0, this, [this, browseId, serviceType] {
        FoundService service;
        service.name = QStringLiteral("upstream");
        service.type = serviceType;
        emit instanceFound(browseId, service);
        emit browsingBegun(browseId);
    });
    QPromise<void> accepted;
    accepted.start();
    accepted.finish();
    return accepted.future();
}

QFuture<FoundService> FixedDnsSdBrowser::resolve(const QString &, const FoundService &instance)
{
    FoundService resolved = instance;
    resolved.host = QStringLiteral("localhost");
    resolved.port = m_port;
    return readyFuture(resolved);
}
