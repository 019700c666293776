// SPDX-License-Identifier: MIT

#include "ServiceChoice.h"

#include <algorithm>

bool ServiceChoice::wants(const FoundService &instance) const
{
    if (name)
        return instance.name == name;
    return instance.name && instance.name->startsWith(gameInstancePrefix);
}

std::optional<FoundService> ServiceChoice::pick(const QList<FoundService> &listed) const
{
    const auto wanted = std::find_if(listed.begin(), listed.end(),
                                     [this](const FoundService &s) { return wants(s); });
    if (wanted != listed.end())
        return *wanted;
    if (name || listed.isEmpty())
        return std::nullopt;
    return listed.first();
}
