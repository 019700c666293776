// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/LocalServiceCheck.h"

#include <QList>
#include <QPromise>
#include <QString>

#include <memory>

// A local-service check whose answers the test gives by hand, in any order
// it needs; with passAll set every check passes at once.
class FakeServiceCheck
{
public:
    struct Request
    {
        FoundService instance;
        CheckKind kind = CheckKind::Admission;
        std::shared_ptr<QPromise<void>> answer;
    };

    // The check to hand to a browse. It records into this object, which has
    // to outlive the browse.
    LocalServiceCheck function();

    void pass(int request);
    void fail(int request, const QString &reason);

    bool passAll = false;
    QList<Request> requests;
};
