// SPDX-License-Identifier: MIT

#include "FakePortal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
} // namespace

FakePortal::FakePortal(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

FakePortal::~FakePortal()
{
    if (m_published) {
        m_bus.unregisterService(service);
        m_bus.unregisterObject(path);
    }
}

bool FakePortal::publish()
{
    m_published = m_bus.registerObject(path, this, QDBusConnection::ExportAllSlots) &&
                  m_bus.registerService(service);
    return m_published;
}

void FakePortal::announce(const QString &settingNamespace, const QString &key,
                          const QVariant &value)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(path, settingsInterface, QStringLiteral("SettingChanged"));
    signal << settingNamespace << key << QVariant::fromValue(QDBusVariant(value));
    m_bus.send(signal);
}

void FakePortal::switchTo(const QVariant &value)
{
    colorScheme = value;
    announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), value);
}

QDBusVariant FakePortal::ReadOne(const QString &settingNamespace, const QString &key)
{
    ++reads;
    if (settingNamespace != QLatin1String("org.freedesktop.appearance") ||
        key != QLatin1String("color-scheme")) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                       QStringLiteral("Requested setting not found"));
        return {};
    }
    return QDBusVariant(colorScheme);
}

// The older call wraps the value in one more variant.
QDBusVariant FakePortal::Read(const QString &settingNamespace, const QString &key)
{
    const QDBusVariant value = ReadOne(settingNamespace, key);
    return QDBusVariant(QVariant::fromValue(value));
}
