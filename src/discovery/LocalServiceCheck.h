// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QFuture>

#include <chrono>
#include <functional>

// Whether a resolved instance is served on this computer: it completes when
// 127.0.0.1 at the instance's port serves what was announced, and fails with
// the reason ("nothing answers on 127.0.0.1:7777") when it does not. DNS-SD
// reports come from any host on the network, so a browse lists an instance
// only once its check has passed.
using LocalServiceCheck = std::function<QFuture<void>(const FoundService &instance)>;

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
};

// The check the program uses: GET /?HOST_INFO on 127.0.0.1 at the port,
// answered with a JSON object, as every OSCQuery service answers it. An
// instance without a port fails it.
QFuture<void> checkHostInfo(quint16 port, const HostInfoCheckOptions &options = {});
LocalServiceCheck hostInfoCheck(const HostInfoCheckOptions &options = {});
