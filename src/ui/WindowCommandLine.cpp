// SPDX-License-Identifier: MIT

#include "WindowCommandLine.h"

#include <cstring>

WindowCommandLine parseWindowCommandLine(int argc, const char *const *argv)
{
    WindowCommandLine commandLine;
    bool announce = false, noAnnounce = false;
    for (int i = 1; i < argc && argv[i]; ++i) {
        announce = announce || std::strcmp(argv[i], "--announce") == 0;
        noAnnounce = noAnnounce || std::strcmp(argv[i], "--no-announce") == 0;
    }
    if (announce && noAnnounce)
        commandLine.refusal =
            QStringLiteral("--announce and --no-announce cannot be used together.");
    commandLine.announce = announce && !noAnnounce;
    return commandLine;
}
