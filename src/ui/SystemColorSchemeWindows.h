// SPDX-License-Identifier: MIT

#pragma once

#include "ui/SystemColorSchemeSource.h"

#include <memory>

// Windows' setting: AppsUseLightTheme, followed by the registry's change
// notification.
class SystemColorSchemeWindows : public SystemColorSchemeSource
{
    Q_OBJECT
public:
    SystemColorSchemeWindows();
    ~SystemColorSchemeWindows() override;

    QFuture<ColorScheme> read() override;

private:
    struct RegistryWatch;
    void onKeyChanged();

    std::unique_ptr<RegistryWatch> m_watch;
    ColorScheme m_last = ColorScheme::Light;
};
