// SPDX-License-Identifier: MIT

#pragma once

#include <QFuture>
#include <QObject>

#include <memory>
#include <optional>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
class QDBusVariant;
#endif

enum class ColorScheme { Light, Dark };

// The system's light/dark setting, one file per platform.
// Linux (SystemColorSchemeLinux.cpp): where Qt knows it (6.5 on) it comes
// from Qt's style hints; otherwise from the XDG desktop portal's Settings on
// the session bus, whose "color-scheme" is 1 for dark. Anything else, or no
// portal at all, counts as light.
// Windows (SystemColorSchemeWindows.cpp): the user's AppsUseLightTheme
// (a DWORD, 0 for dark) under HKCU's Themes\Personalize key, followed by a
// notification of the key's changes. No value counts as light.
class SystemColorScheme : public QObject
{
    Q_OBJECT
public:
    explicit SystemColorScheme(QObject *parent = nullptr);
    ~SystemColorScheme() override;

    // The setting as it is now; completes on the event loop and never fails.
    QFuture<ColorScheme> read();

#if defined(Q_OS_LINUX)
    // Asks the portal on the given bus, whatever Qt knows.
    explicit SystemColorScheme(const QDBusConnection &bus, QObject *parent = nullptr);

    // A raw portal value, as Read, ReadOne or SettingChanged carry it.
    static ColorScheme fromPortalValue(const QVariant &value);
#endif

signals:
    void changed(ColorScheme scheme);

#if defined(Q_OS_LINUX)
private slots:
    void onSettingChanged(const QString &settingNamespace, const QString &key,
                          const QDBusVariant &value);

private:
    void followPortal();

    std::optional<QDBusConnection> m_bus; // absent when Qt's style hints serve
#elif defined(Q_OS_WIN)
private:
    struct RegistryWatch;
    void onKeyChanged();

    std::unique_ptr<RegistryWatch> m_watch;
    ColorScheme m_last = ColorScheme::Light;
#endif
};
