// SPDX-License-Identifier: MIT

#pragma once

// Every connection costs a file descriptor, and the soft limit that a shell or
// service manager hands down (often 1024) is far below what the kernel allows
// the process. Each program calls this first thing in main.
//
// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit
// now in force (the old one when raising failed).
long raiseDescriptorLimit();

// The soft RLIMIT_NOFILE in force.
long descriptorLimit();

// How many descriptors the process holds open now.
int openDescriptorCount();
