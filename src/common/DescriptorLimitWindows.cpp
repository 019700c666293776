// SPDX-License-Identifier: MIT

#include "DescriptorLimit.h"

// Windows has no descriptor limit to raise: sockets are kernel handles, bounded
// only by memory. The C runtime's own table of files is not used for them.
// Without a limit, though, a host that opens thousands of idle connections is
// never made to give way, and each one costs memory and (under Wine, where
// every socket call is a round trip to wineserver) time to take and to end.
// So the programs hold themselves to a limit of their own:
// 4,128 sockets, room for 2,048 clients with their connections to the service.
namespace {
constexpr long handleLimit = 4128;
} // namespace

long raiseDescriptorLimit()
{
    return handleLimit;
}

long descriptorLimit()
{
    return handleLimit;
}

int openDescriptorCount()
{
    return 0;
}
