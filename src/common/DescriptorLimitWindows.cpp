// SPDX-License-Identifier: MIT

#include "DescriptorLimit.h"

// Windows has no descriptor limit to raise: sockets are kernel handles, bounded
// only by memory. The C runtime's own table of files is not used for them.
namespace {
constexpr long handleLimit = 1L << 24;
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
