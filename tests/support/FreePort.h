// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

// A TCP port that nothing listens on at address just now; 0 when none could
// be had.
quint16 freePort(const QString &address);
