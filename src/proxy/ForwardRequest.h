// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/ProxyOptions.h"
#include "proxy/server/RequestHandler.h"

#include <optional>

// What forwardRequest leaves to the one who owns the listener.
struct Forwarded
{
    PendingFetch fetch;
    // Set when the listener is to stop listening: why it stops.
    std::optional<QString> closeListener;
};

// Relays one request: writes its path and its query as debug lines (unless
// options.requestLines is off), reads the port of the browse's served
// service anew and fetches the same path and query from 127.0.0.1 at that
// port. Returns at once; answered is called with the service's text, or an
// error status when nothing could be relayed. When the browse has no service
// with a port, nothing is fetched, the answer is 503, and the result asks for
// the listener to close unless options.closeWithoutService is off. Failures
// also go to the console. Aborting the returned fetch (the client has gone)
// leaves answered uncalled and writes nothing.
//
// The answer to a query that asks for HOST_INFO names, where the service's
// says OSC_IP is a loopback address, the IPv4 address the client reached us
// at (connection): a client elsewhere would otherwise send its OSC to itself.
[[nodiscard]] Forwarded forwardRequest(const RequestTarget &request,
                                       const ConnectionSide &connection, ServiceBrowse &browse,
                                       const ProxyOptions &options, AnswerDone answered);
