// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <optional>

// What the window's program reads of its command line: --announce, which
// makes each proxy known on the LAN by mDNS while it listens, and
// --no-announce (the default). Anything else is left alone, as before.
struct WindowCommandLine
{
    bool announce = false;
    std::optional<QString> refusal; // why the command line is refused
};

WindowCommandLine parseWindowCommandLine(int argc, const char *const *argv);
