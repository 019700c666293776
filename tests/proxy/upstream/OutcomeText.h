// SPDX-License-Identifier: MIT

#pragma once

#include "common/Pending.h"

#include <QByteArray>

// What an outcome says for a test's failure report: the failure's message,
// or nothing for a value. QVERIFY2 evaluates its message on every run.
template <typename T>
QByteArray failureText(const Outcome<T> &outcome)
{
    return outcome.failure ? outcome.failure->message().toUtf8() : QByteArray();
}
