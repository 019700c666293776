// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

// Whether the bytes are wholly valid UTF-8: every sequence complete, none
// overlong, no surrogate and nothing above U+10FFFF. A service's tree is
// checked whole on every relayed request, so where the processor has AVX2 this
// takes 32 bytes at a time, without a branch for each character; elsewhere it
// is Qt's check.
bool isWhollyValidUtf8(QByteArrayView bytes);
