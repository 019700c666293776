// SPDX-License-Identifier: MIT

#include "SystemColorSchemeLinux.h"

#include "common/Pending.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStyleHints>

#include <memory>

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
ColorScheme fromHints(Qt::ColorScheme scheme)
{
    return scheme == Qt::ColorScheme::Dark ? ColorScheme::Dark : ColorScheme::Light;
}
#endif
} // namespace

std::unique_ptr<SystemColorSchemeSource> SystemColorSchemeSource::create()
{
    return std::make_unique<SystemColorSchemeLinux>();
}

SystemColorSchemeLinux::SystemColorSchemeLinux()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this](Qt::ColorScheme scheme) { emit changed(fromHints(scheme)); });
#else
    m_bus = QDBusConnection::sessionBus();
    followPortal();
#endif
}

SystemColorSchemeLinux::SystemColorSchemeLinux(const QDBusConnection &bus)
    : m_bus(bus)
{
    followPortal();
}

void SystemColorSchemeLinux::followPortal()
{
    // QtDBus matches the slot's parameters to the signal by type name.
    qRegisterMetaType<QDBusVariant>();
    // An empty service name matches the signal from any sender, and spares
    // QtDBus the blocking look-up of the portal's owner.
    m_bus->connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                   SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

QFuture<ColorScheme> SystemColorSchemeLinux::read()
{
    auto promise = std::make_shared<QPromise<ColorScheme>>();
    promise->start();
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (!m_bus) {
        const ColorScheme now = fromHints(QGuiApplication::styleHints()->colorScheme());
        QMetaObject::invokeMethod(
            this,
            [promise, now] {
                promise->addResult(now);
                promise->finish();
            },
            Qt::QueuedConnection);
        return promise->future();
    }
#endif

    // Read, not ReadOne: every portal version has it.
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << appearance << colorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [promise, watcher] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        ColorScheme scheme = ColorScheme::Light;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            scheme = fromPortalValue(reply.arguments().constFirst());
        promise->addResult(scheme);
        promise->finish();
    });
    return promise->future();
}

ColorScheme SystemColorSchemeLinux::fromPortalValue(const QVariant &value)
{
    // Read wraps the value in one more variant than ReadOne and the signal.
    QVariant unwrapped = value;
    while (unwrapped.metaType() == QMetaType::fromType<QDBusVariant>())
        unwrapped = unwrapped.value<QDBusVariant>().variant();
    const int type = unwrapped.metaType().id();
    if (type != QMetaType::UInt && type != QMetaType::Int)
        return ColorScheme::Light;
    return unwrapped.toUInt() == 1 ? ColorScheme::Dark : ColorScheme::Light;
}

void SystemColorSchemeLinux::onSettingChanged(const QString &settingNamespace, const QString &key,
                                              const QDBusVariant &value)
{
    if (settingNamespace != appearance || key != colorSchemeKey)
        return;
    emit changed(fromPortalValue(value.variant()));
}
