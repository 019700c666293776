// SPDX-License-Identifier: MIT

#pragma once

#include "mdns/DnsMessage.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <optional>

// A TXT record: key to value, where a key without "=" has no value.
using TxtRecord = QMap<QString, std::optional<QByteArray>>;

// One DNS-SD service instance as a browse knows it. Every field may be absent.
struct FoundService
{
    std::optional<QString> name;
    std::optional<QString> type;
    std::optional<QString> host;
    std::optional<quint16> port;
    std::optional<TxtRecord> txt;
    // The instance's full name as the browser heard it, labels as bytes
    // (empty when it came from no DNS record): name is only its text.
    DnsName dnsName;

    // Same instance: equal name, type and heard name (absent equals absent
    // only), so that two labels that read alike as text stay apart.
    bool sameInstance(const FoundService &other) const;

    bool operator==(const FoundService &) const = default;
};

Q_DECLARE_METATYPE(FoundService)
