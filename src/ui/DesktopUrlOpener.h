// SPDX-License-Identifier: MIT

#pragma once

#include "UrlOpener.h"

// Opens web URLs through QDesktopServices: on a desktop session the default
// browser (xdg-open or the desktop portal on Linux).
class DesktopUrlOpener : public UrlOpener
{
public:
    QFuture<void> openUrl(const QString &url) override;
};
