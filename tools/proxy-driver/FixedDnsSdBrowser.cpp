// SPDX-License-Identifier: MIT

#include "FixedDnsSdBrowser.h"

#include <QPromise>
#include <QTimer>

FixedDnsSdBrowser::FixedDnsSdBrowser(quint16 port, QObject *parent)
    : DnsSdBrowser(parent)
    , m_port(port)
{
}

QFuture<void> FixedDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    QTimer::singleShot(0, this, [this, browseId, serviceType] {
        InstanceRecords service;
        service.name =
            DnsName{"upstream"} + dnsName(serviceType.toUtf8().constData()) + DnsName{"local"};
        service.type = serviceType;
        service.host = DnsName{"localhost"};
        service.ports = {m_port};
        emit instanceFound(browseId, service);
        emit browsingBegun(browseId);
    });
    QPromise<void> accepted;
    accepted.start();
    accepted.finish();
    return accepted.future();
}
