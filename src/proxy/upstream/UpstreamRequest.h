// SPDX-License-Identifier: MIT

#pragma once

#include "common/Pending.h"

#include <QByteArray>
#include <QString>

#include <optional>

// One GET of a fetch: the port on 127.0.0.1 and the request target, which goes
// onto the request line exactly as held here.
struct UpstreamRequest
{
    quint16 port = 80;
    QByteArray target;

    // For messages; bytes a target may not hold show percent-encoded.
    QString url() const;
    bool operator==(const UpstreamRequest &) const = default;
};

// The first GET of a fetch: the path ("/" when empty), "?" and the query.
UpstreamRequest firstRequest(quint16 port, const QString &path, const QString &query);

// Why the target cannot go onto the request line as it is; nothing when it can.
std::optional<QString> targetProblem(const UpstreamRequest &request);

// The GET a redirect leads to, with location resolved against the request
// that got it. Only http://127.0.0.1 is followed: the proxy must never be
// turned into a relay to other hosts.
Outcome<UpstreamRequest> redirectedRequest(const UpstreamRequest &from, const QByteArray &location);

// The request line and headers, ending with the blank line.
QByteArray requestHead(const UpstreamRequest &request);
// The same, written over head, whose room is kept for the next.
void writeRequestHead(const UpstreamRequest &request, QByteArray &head);
