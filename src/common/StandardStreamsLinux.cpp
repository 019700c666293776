// SPDX-License-Identifier: MIT

#include "common/StandardStreams.h"

#include <unistd.h>

void writeStandardStreamsAsBytes()
{
    // Linux writes bytes as they are already.
}

bool standardOutputIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}
