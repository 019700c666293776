// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QFuture>

#include <functional>

// Why a port is checked: a newly announced port may be served a moment after
// its announcement, so its check may try again for a while; a port already in
// use that just refused a connection is checked once, at once.
enum class CheckKind { Admission, Recheck };

// Whether a resolved instance is served on this computer: it completes when
// 127.0.0.1 at the instance's port serves what was announced, and fails with
// the reason ("nothing answers on 127.0.0.1:7777") when it does not. DNS-SD
// reports come from any host on the network, so a browse lists an instance
// only once its check has passed.
using LocalServiceCheck =
    std::function<QFuture<void>(const FoundService &instance, CheckKind kind)>;
