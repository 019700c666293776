// SPDX-License-Identifier: MIT

#include "FoundService.h"

bool FoundService::sameInstance(const FoundService &other) const
{
    return name == other.name && type == other.type && dnsName == other.dnsName;
}
