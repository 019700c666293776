// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/upstream/UpstreamFetch.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class ConnectionBudget;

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

// Told once, when the listener is bound, the address and port it listens on.
using ProxyBound = std::function<void(const QString &address, quint16 port)>;
// Told once, when a bound listener stops listening, why it did.
using ProxyClosed = std::function<void(const QString &why)>;

// The "Start Proxy" press: binds a listener on address at the port of the
// browse's served service, calls onBound once it is bound, then relays
// every request to that service; onClosed follows if the listener closes.
// Returns at once; failures go to the console.
void startProxy(const std::optional<QString> &address, ServiceBrowsePtr browse, ProxyBound onBound,
                ProxyClosed onClosed, const ProxyOptions &options = {});
