// SPDX-License-Identifier: MIT

#include "TxtRecordDecoding.h"

TxtRecord decodedTxtRecord(const QList<QByteArray> &strings)
{
    TxtRecord txt;
    for (const QByteArray &entry : strings) {
        const qsizetype equals = entry.indexOf('=');
        const QString key = QString::fromUtf8(equals < 0 ? entry : entry.left(equals));
        // An empty key is no entry, and the first of a key wins (RFC 6763, 6.4).
        if (key.isEmpty() || txt.contains(key))
            continue;
        txt.insert(key, equals < 0 ? std::nullopt : std::optional(entry.mid(equals + 1)));
    }
    return txt;
}
