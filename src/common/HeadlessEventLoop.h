// SPDX-License-Identifier: MIT

#pragma once

// The event loop of the programs without a window, installed before the
// application object is made; one file per platform.
// Linux: the EpollEventDispatcher, so that each turn of the loop is one
// epoll_wait on the set that holds the sockets. Windows: Qt's own.
void installHeadlessEventLoop();
