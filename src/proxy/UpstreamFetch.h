// SPDX-License-Identifier: MIT

#pragma once

#include <QFuture>
#include <QString>

#include <chrono>

struct FetchOptions
{
    // A fetch that has not delivered by then fails as timed out.
    std::chrono::milliseconds timeout{30000};
};

// GET http://127.0.0.1:port/path?query with a fresh connection, and the body
// of the answer decoded to text. Fails with a Failure (Kind::TimedOut for the
// time limit) when the service cannot be reached or answers unusably.
QFuture<QString> fetchUpstream(quint16 port, const QString &path, const QString &query,
                               const FetchOptions &options = {});
