// SPDX-License-Identifier: MIT

#include "FreedMemory.h"

#include <malloc.h>

void returnFreedMemory()
{
    // glibc gives back the free pages inside the heap as well as its top.
    malloc_trim(0);
}
