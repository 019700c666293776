// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/LocalServiceCheck.h"

#include <chrono>

struct HostInfoCheckOptions
{
    // Each GET /?HOST_INFO gives up after this.
    std::chrono::milliseconds tryTimeout{2000};
    // A service may announce itself a moment before it serves: failed tries
    // are repeated, spaced from firstRetryDelay, doubling up to maxRetryDelay,
    // as long as a try can still start within this time of the first.
    std::chrono::milliseconds retryWithin{10000};
    std::chrono::milliseconds firstRetryDelay{250};
    std::chrono::milliseconds maxRetryDelay{2000};
    // A port in use that refused a connection gets one try of this length:
    // a service that has quit is dropped quickly.
    std::chrono::milliseconds recheckTimeout{1000};
};

// The check the program uses: GET /?HOST_INFO on 127.0.0.1 at the port,
// answered with status 200 and an OSCQuery HOST_INFO (a JSON object with a
// string NAME), as every OSCQuery service answers it; another local service
// that speaks JSON (an error object with 404, say) is not taken for one. An
// instance without a port fails it. Cancelling the future ends the check.
QFuture<void> checkHostInfo(quint16 port, const HostInfoCheckOptions &options = {});
LocalServiceCheck hostInfoCheck(const HostInfoCheckOptions &options = {});
