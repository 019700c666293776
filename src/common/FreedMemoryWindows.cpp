// SPDX-License-Identifier: MIT

#include "FreedMemory.h"

void returnFreedMemory()
{
    // The Windows heap decommits large free blocks by itself.
}
