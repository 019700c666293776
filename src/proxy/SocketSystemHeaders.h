// SPDX-License-Identifier: MIT

#pragma once

// The system's socket types, address families and byte-order calls, for the
// few files that build socket addresses for SocketCalls (and its platform
// files): not every user of SocketCalls.h takes in the system's headers.
#if defined(Q_OS_WIN)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
