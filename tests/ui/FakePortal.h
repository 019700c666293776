// SPDX-License-Identifier: MIT

#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

// The desktop portal's Settings interface as far as the colour scheme goes,
// served on a bus connection of the test's choosing.
class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortal(const QDBusConnection &bus, QObject *parent = nullptr);
    ~FakePortal() override;

    // Takes the portal's name on the bus.
    bool publish();

    // What Read answers for org.freedesktop.appearance color-scheme.
    QVariant colorScheme = 0u;
    int reads = 0;

    // Sends SettingChanged as the portal does.
    void announce(const QString &settingNamespace, const QString &key, const QVariant &value);
    // Changes the colour scheme and announces it.
    void switchTo(const QVariant &value);

public slots:
    QDBusVariant Read(const QString &settingNamespace, const QString &key);
    QDBusVariant ReadOne(const QString &settingNamespace, const QString &key);

private:
    QDBusConnection m_bus;
    bool m_published = false;
};
