// SPDX-License-Identifier: MIT

#include "FakeServiceCheck.h"

#include "common/Pending.h"

LocalServiceCheck FakeServiceCheck::function()
{
    return [this](const FoundService &instance, CheckKind kind) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        requests.append({instance, kind, promise});
        if (passAll)
            promise->finish();
        return promise->future();
    };
}

void FakeServiceCheck::pass(int request)
{
    requests[request].answer->finish();
}

void FakeServiceCheck::fail(int request, const QString &reason)
{
    failPromise(*requests[request].answer, Failure(reason));
}
