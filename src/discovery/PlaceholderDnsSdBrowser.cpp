// SPDX-License-Identifier: MIT

#include "PlaceholderDnsSdBrowser.h"

#include "common/Pending.h"

namespace {
Failure unavailable()
{
    return Failure(QStringLiteral("DNS-SD is not available in this Windows build yet"));
}
} // namespace

QFuture<void> PlaceholderDnsSdBrowser::browse(const QString &, const QString &)
{
    return failedFuture<void>(unavailable());
}

QFuture<FoundService> PlaceholderDnsSdBrowser::resolve(const QString &, const FoundService &)
{
    return failedFuture<FoundService>(unavailable());
}
