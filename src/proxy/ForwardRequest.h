// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/StartProxy.h"
#include "proxy/server/ProxyReply.h"
#include "proxy/server/RequestTarget.h"
#include "proxy/upstream/UpstreamFetch.h"

#include <functional>

class ProxyListener;

// Receives the answer to one relayed request.
using AnswerDone = std::function<void(ProxyAnswer)>;

// Relays one request: writes its path and its query as debug lines (unless
// options.requestLines is off), reads the port of the browse's served
// service anew and fetches the same path and query from 127.0.0.1 at that
// port. Returns at once; answered is called with the service's text, or an
// error status when nothing could be relayed. When the browse has no service
// with a port, nothing is fetched, the answer is 503, and the listener closes
// unless options.closeWithoutService is off. Failures also go to the console.
// Aborting the returned fetch (the client has gone) leaves answered uncalled
// and writes nothing.
[[nodiscard]] PendingFetch forwardRequest(const RequestTarget &request, const ServiceBrowse &browse,
                                          ProxyListener &listener, const ProxyOptions &options,
                                          AnswerDone answered);
