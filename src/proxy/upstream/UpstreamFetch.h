// SPDX-License-Identifier: MIT

#pragma once

#include "common/Pending.h"
#include "proxy/upstream/PendingFetch.h"
#include "proxy/upstream/UpstreamPool.h"

#include <QByteArray>
#include <QFuture>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

struct FetchOptions
{
    // A fetch that has not delivered by then fails as timed out.
    std::chrono::milliseconds timeout{30000};
    // The most a body may hold once decoded (gzip, then charset to UTF-8);
    // a larger one fails the fetch.
    qsizetype maxBodyBytes = 64 * 1024 * 1024;
    // When set, a final answer of any other status fails the fetch ("status
    // 404") at its head, the body unread.
    std::optional<int> onlyStatus;
    // Where connections to the served port are kept between fetches; none:
    // each GET has a connection of its own, closed before the fetch delivers.
    QPointer<UpstreamPool> pool;
};

// The text of the service's answer as UTF-8 bytes, or the failure.
using FetchDone = std::function<void(Outcome<QByteArray>)>;

// GET http://127.0.0.1:port/path?query, on a fresh connection or one that
// options.pool kept, and the body of the answer decoded to text. Fails with a Failure
// (Kind::TimedOut for the time limit) when the service cannot be reached or answers unusably. done
// is called once, always later on the event loop, never from within this call, and never once the
// returned handle has been aborted or dropped.
[[nodiscard]] PendingFetch fetchUpstreamUtf8(quint16 port, const QString &path,
                                             const QString &query, const FetchOptions &options,
                                             FetchDone done);

// The same fetch as a pending text, for callers that await it.
QFuture<QString> fetchUpstream(quint16 port, const QString &path, const QString &query,
                               const FetchOptions &options = {});
