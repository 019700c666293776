// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"
#include "mdns/DnsMessage.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

// One DNS-SD instance as the browser reports it: what its records say now.
// The name stays as the labels heard, bytes as they travel, so that the
// browse hands back exactly the name the browser knows.
struct InstanceRecords
{
    DnsName name;         // the instance's own label, then the service type's labels
    QString type;         // the service type as browsed, "_oscjson._tcp"
    DnsName host;         // the target of its newest service record
    QList<quint16> ports; // the ports its service records name, the newest last
    std::optional<TxtRecord> txt;

    // The instance's own label as text, for people and for the choice of
    // the served instance; never turned back into a name.
    QString label() const;
    // The instance as a browse lists it, at port.
    FoundService atPort(std::optional<quint16> port) const;

    bool operator==(const InstanceRecords &) const = default;
};

Q_DECLARE_METATYPE(InstanceRecords)
