// SPDX-License-Identifier: MIT

#include "DefaultRouteInterface.h"

namespace {
std::optional<QString> preferredOf(const QList<DefaultRoute> &routes, AddressFamily family)
{
    const DefaultRoute *preferred = nullptr;
    for (const DefaultRoute &route : routes) {
        if (route.family == family && (!preferred || route.metric < preferred->metric))
            preferred = &route;
    }
    return preferred ? std::optional(preferred->interfaceName) : std::nullopt;
}
} // namespace

std::optional<QString> defaultRouteInterface(const QList<DefaultRoute> &routes)
{
    // Phones on the LAN are reached over IPv4 nearly everywhere; an IPv6
    // default route only speaks for a network without IPv4.
    if (std::optional<QString> name = preferredOf(routes, AddressFamily::IPv4))
        return name;
    return preferredOf(routes, AddressFamily::IPv6);
}

std::optional<QString> systemDefaultRouteInterface()
{
    return defaultRouteInterface(systemDefaultRoutes());
}
