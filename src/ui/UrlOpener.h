// SPDX-License-Identifier: MIT

#pragma once

#include <QFuture>
#include <QString>

#include <memory>

// Opens a URL in the system's default way (for http, the default browser).
// The platform's implementation is registered once at start-up.
class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    virtual QFuture<void> openUrl(const QString &url) = 0;

    static void registerInstance(std::unique_ptr<UrlOpener> opener);
    static UrlOpener *instance(); // null until one is registered
};
