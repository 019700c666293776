// SPDX-License-Identifier: MIT

#pragma once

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

    // Same instance: equal name and equal type (absent equals absent only).
    bool sameInstance(const FoundService &other) const;
    bool isEmpty() const;
    // Fields present in resolved win; the others come from this record.
    FoundService mergedWith(const FoundService &resolved) const;

    bool operator==(const FoundService &) const = default;
};

Q_DECLARE_METATYPE(FoundService)
