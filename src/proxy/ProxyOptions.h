// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/upstream/UpstreamFetch.h"

#include <QtGlobal>

#include <chrono>

class ConnectionBudget;

// How a listener serves its clients and relays their requests.
struct ProxyOptions
{
    std::chrono::milliseconds headTimeout{30000}; // a request head must be complete by then
    std::chrono::milliseconds idleTimeout{75000}; // a kept-open connection idles no longer
    qsizetype maxHeadBytes = 16 * 1024;
    // A connection that closes after its last reply still reads what the
    // client sends for this long, so the reply is not lost to a reset.
    std::chrono::milliseconds lingerTimeout{2000};
    // Shared by the listeners that get it; the process's own when null.
    ConnectionBudget *connections = nullptr;
    // Out of descriptors, a listener tries to accept again after this long,
    // or sooner when one of its connections ends.
    std::chrono::milliseconds acceptBackOff{250};
    FetchOptions fetch;
    // The window's listener closes when a request finds no service; one that
    // keeps its port for the next service answers 503 and serves on.
    bool closeWithoutService = true;
    // Each request's path and query go to the console as two debug lines.
    bool requestLines = true;
};
