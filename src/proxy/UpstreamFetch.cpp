// SPDX-License-Identifier: MIT

#include "UpstreamFetch.h"

#include "UpstreamExchange.h"
#include "UpstreamRequest.h"

QFuture<QString> fetchUpstream(quint16 port, const QString &path, const QString &query,
                               const FetchOptions &options)
{
    return UpstreamExchange::start(firstRequest(port, path, query), options);
}
