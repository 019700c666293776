// SPDX-License-Identifier: MIT

#pragma once

// What a console program needs of its standard streams; one file per
// platform.

// Writes standard output and standard error byte for byte: Windows' C
// runtime would add a carriage return before each newline.
void writeStandardStreamsAsBytes();

// Whether standard output is a terminal, not a file, pipe or journal.
bool standardOutputIsTerminal();
