// SPDX-License-Identifier: MIT

#pragma once

#include <QDBusConnection>
#include <QFuture>
#include <QObject>

#include <optional>

class QDBusVariant;

enum class ColorScheme { Light, Dark };

// The system's light/dark setting. Where Qt knows it (6.5 on) it comes from
// Qt's style hints; otherwise from the XDG desktop portal's Settings on the
// session bus, whose "color-scheme" is 1 for dark. Anything else, or no
// portal at all, counts as light.
class SystemColorScheme : public QObject
{
    Q_OBJECT
public:
    explicit SystemColorScheme(QObject *parent = nullptr);
    // Asks the portal on the given bus, whatever Qt knows.
    explicit SystemColorScheme(const QDBusConnection &bus, QObject *parent = nullptr);

    // The setting as it is now; completes on the event loop and never fails.
    QFuture<ColorScheme> read();

    // A raw portal value, as Read, ReadOne or SettingChanged carry it.
    static ColorScheme fromPortalValue(const QVariant &value);

signals:
    void changed(ColorScheme scheme);

private slots:
    void onSettingChanged(const QString &settingNamespace, const QString &key,
                          const QDBusVariant &value);

private:
    void followPortal();

    std::optional<QDBusConnection> m_bus; // absent when Qt's style hints serve
};
