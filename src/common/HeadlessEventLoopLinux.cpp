// SPDX-License-Identifier: MIT

#include "common/HeadlessEventLoop.h"

#include "common/EpollEventDispatcher.h"

void installHeadlessEventLoop()
{
    EpollEventDispatcher::install();
}
