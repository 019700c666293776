// SPDX-License-Identifier: MIT

#include "proxy/ServedServicePool.h"

namespace {
std::optional<quint16> servedPort(const ServiceBrowse &browse)
{
    const std::optional<FoundService> served = browse.servedService();
    return served ? served->port : std::nullopt;
}
} // namespace

UpstreamPool *servedServicePool(const ServiceBrowsePtr &browse, QObject *parent)
{
    auto *pool = new UpstreamPool(parent);
    pool->serve(servedPort(*browse));
    const ServiceBrowse *followed = browse.get();
    QObject::connect(followed, &ServiceBrowse::foundChanged, pool,
                     [pool, followed] { pool->serve(servedPort(*followed)); });
    return pool;
}
