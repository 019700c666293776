// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <optional>

// Moves the calling thread (the test's main thread, where every socket of the
// program is made) into the named network namespace; the error when it cannot.
std::optional<QString> enterNetworkNamespace(const QString &name);
