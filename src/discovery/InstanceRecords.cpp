// SPDX-License-Identifier: MIT

#include "InstanceRecords.h"

#include <QStringList>

namespace {
QString dottedText(const DnsName &name)
{
    QStringList labels;
    for (const QByteArray &label : name)
        labels << QString::fromUtf8(label);
    return labels.join(QLatin1Char('.'));
}
} // namespace

QString InstanceRecords::label() const
{
    return name.isEmpty() ? QString() : QString::fromUtf8(name.first());
}

FoundService InstanceRecords::atPort(std::optional<quint16> port) const
{
    FoundService service;
    service.name = label();
    service.type = type;
    if (!host.isEmpty())
        service.host = dottedText(host);
    service.port = port;
    service.txt = txt;
    service.dnsName = name;
    return service;
}
