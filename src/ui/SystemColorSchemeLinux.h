// SPDX-License-Identifier: MIT

#pragma once

#include "ui/SystemColorSchemeSource.h"

#include <QDBusConnection>

#include <optional>

class QDBusVariant;

// Linux's setting: Qt's style hints where Qt has them, else the desktop
// portal's Settings.
class SystemColorSchemeLinux : public SystemColorSchemeSource
{
    Q_OBJECT
public:
    SystemColorSchemeLinux();
    // Asks the portal on the given bus, whatever Qt knows.
    explicit SystemColorSchemeLinux(const QDBusConnection &bus);

    QFuture<ColorScheme> read() override;

    // A raw portal value, as Read, ReadOne or SettingChanged carry it.
    static ColorScheme fromPortalValue(const QVariant &value);

private slots:
    void onSettingChanged(const QString &settingNamespace, const QString &key,
                          const QDBusVariant &value);

private:
    void followPortal();

    std::optional<QDBusConnection> m_bus; // absent when Qt's style hints serve
};
