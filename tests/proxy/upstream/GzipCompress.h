// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

// The bytes as one gzip member, as a service compresses its body.
QByteArray gzipCompress(const QByteArray &plain);
