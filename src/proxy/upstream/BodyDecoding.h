// SPDX-License-Identifier: MIT

#pragma once

#include "common/Pending.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The decodings a reply body may get.
enum class Charset { Latin1, UsAscii, Utf8 };

// The decoding a charset name stands for; the name must be in lower case.
std::optional<Charset> charsetNamed(QByteArrayView name);

// The decoding a reply's content-type asks for. Without a usable charset the
// body is Latin-1, except JSON, which is always UTF-8 unless it says otherwise.
// Fails when the content-type does not parse.
Outcome<Charset> charsetFor(const std::optional<QByteArray> &contentType);

// Strict for UTF-8 (a leading byte-order mark is dropped) and US-ASCII;
// Latin-1 takes every byte.
Outcome<QString> decodeBytes(QByteArrayView bytes, Charset charset);

Outcome<QString> decodeBody(QByteArrayView body, const std::optional<QByteArray> &contentType);
