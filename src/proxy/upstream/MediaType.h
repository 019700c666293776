// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>

// A parsed content-type value: type "/" subtype and its parameters.
struct MediaType
{
    QByteArray type;
    QByteArray subtype;
    // Names as written; values with quotes and escapes removed.
    QList<std::pair<QByteArray, QByteArray>> parameters;

    // The first parameter of that name, names compared without regard to case.
    std::optional<QByteArray> parameter(QByteArrayView name) const;

    // application/json or any "+json" subtype.
    bool isJson() const;
};

// Parses a media type strictly: tokens and quoted strings only, white space
// only before and after ";" and at the ends. Anything else gives nothing.
std::optional<MediaType> parseMediaType(QByteArrayView text);
