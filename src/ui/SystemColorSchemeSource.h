// SPDX-License-Identifier: MIT

#pragma once

#include "ui/SystemColorScheme.h"

#include <QFuture>
#include <QObject>

#include <memory>

// Where one platform keeps the light/dark setting; made by create() in that
// platform's file.
// Linux (SystemColorSchemeLinux): where Qt knows it (6.5 on) it comes from
// Qt's style hints; otherwise from the XDG desktop portal's Settings on the
// session bus, whose "color-scheme" is 1 for dark. Anything else, or no
// portal at all, counts as light.
// Windows (SystemColorSchemeWindows): the user's AppsUseLightTheme (a DWORD,
// 0 for dark) under HKCU's Themes\Personalize key, followed by a
// notification of the key's changes. No value counts as light.
class SystemColorSchemeSource : public QObject
{
    Q_OBJECT
public:
    static std::unique_ptr<SystemColorSchemeSource> create();

    // The setting as it is now; completes on the event loop and never fails.
    virtual QFuture<ColorScheme> read() = 0;

signals:
    void changed(ColorScheme scheme);
};
