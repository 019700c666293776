// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// The path and the query of an origin-form request target, normalised the way
// RFC 3986 section 6.2.2 describes and holding only characters a URI may hold,
// so nothing a client sends can bend the request line the service receives.
struct RequestTarget
{
    QString path;
    QString query; // without its "?"; empty when the target has none

    // Nothing for a target that is not in origin form (a full URL, an
    // authority, "*") or that holds a "%" without two hex digits after it.
    static std::optional<RequestTarget> parse(QByteArrayView target);
};
