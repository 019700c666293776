// SPDX-License-Identifier: MIT

#include "FoundService.h"

bool FoundService::sameInstance(const FoundService &other) const
{
    return name == other.name && type == other.type;
}

bool FoundService::isEmpty() const
{
    return !name && !type && !host && !port && !txt;
}

FoundService FoundService::mergedWith(const FoundService &resolved) const
{
    FoundService merged;
    merged.name = resolved.name ? resolved.name : name;
    merged.type = resolved.type ? resolved.type : type;
    merged.host = resolved.host ? resolved.host : host;
    merged.port = resolved.port ? resolved.port : port;
    merged.txt = resolved.txt ? resolved.txt : txt;
    return merged;
}
