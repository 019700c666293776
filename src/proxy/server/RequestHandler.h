// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/server/ConnectionSide.h"
#include "proxy/server/ProxyReply.h"
#include "proxy/server/RequestTarget.h"
#include "proxy/upstream/PendingFetch.h"

#include <functional>

// Receives the answer to one request, once.
using AnswerDone = std::function<void(ProxyAnswer)>;

// What a listener's sessions do with each request they read: start its
// answer and return at once. answered is called once, later or from within
// the call, unless the returned fetch is aborted first (the client has gone).
// The listener and its sessions know nothing of what is behind it.
using RequestHandler = std::function<PendingFetch(
    const RequestTarget &request, const ConnectionSide &connection, AnswerDone answered)>;
