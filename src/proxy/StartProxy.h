// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/ProxyOptions.h"

#include <QString>

#include <functional>
#include <optional>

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
