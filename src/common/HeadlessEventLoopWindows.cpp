// SPDX-License-Identifier: MIT

#include "common/HeadlessEventLoop.h"

void installHeadlessEventLoop()
{
    // Qt's dispatcher waits for the sockets' events (SocketReadiness) itself.
}
