// SPDX-License-Identifier: MIT

#include "common/StandardStreams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

// Works on the C runtime's descriptors behind stdout and stderr.
void writeStandardStreamsAsBytes()
{
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool standardOutputIsTerminal()
{
    // Success is some nonzero value, not necessarily 1.
    return ::_isatty(::_fileno(stdout)) != 0;
}
