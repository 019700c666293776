// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/FoundService.h"

#include <QByteArray>
#include <QList>

// A TXT record's strings as DNS-SD entries (RFC 6763, 6): "key=value", or
// "key" alone for a key without a value.
TxtRecord decodedTxtRecord(const QList<QByteArray> &strings);
