// SPDX-License-Identifier: MIT

#pragma once

// The C library keeps the memory that the program frees for its next
// allocations, so a process that once held thousands of connections stays
// that large. Hands what is free back to the system; it walks the whole heap,
// so it is called after a large drop, never per request.
void returnFreedMemory();
