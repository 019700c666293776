// SPDX-License-Identifier: MIT

#include "FakeAvahiDaemon.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>

namespace {
const QString browserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
}

FakeAvahiDaemon::FakeAvahiDaemon(const QDBusConnection &connection)
    : m_connection(connection)
{
}

FakeAvahiDaemon::~FakeAvahiDaemon()
{
    m_connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
}

std::optional<QString> FakeAvahiDaemon::serve()
{
    if (!m_connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath))
        return QStringLiteral("cannot register the fake daemon's objects");
    if (!m_connection.registerService(QStringLiteral("org.freedesktop.Avahi")))
        return QStringLiteral("cannot own org.freedesktop.Avahi: ") +
               m_connection.lastError().message();
    return std::nullopt;
}

QString FakeAvahiDaemon::browserPath() const
{
    return QStringLiteral("/Client1/ServiceBrowser%1").arg(m_browsers);
}

void FakeAvahiDaemon::emitBrowserSignal(const QString &member, const QVariantList &arguments)
{
    QDBusMessage signal = QDBusMessage::createSignal(browserPath(), browserInterface, member);
    signal.setArguments(arguments);
    m_connection.send(signal);
}

QString FakeAvahiDaemon::introspect(const QString &) const
{
    return QString();
}

bool FakeAvahiDaemon::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    const QString member = message.member();
    if (member == QLatin1String("ServiceBrowserPrepare")) {
        lastPrepare = message.arguments();
        ++m_browsers;
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(browserPath()))));
    } else if (member == QLatin1String("Start")) {
        switch (startAnswer) {
        case StartAnswer::Begin:
            connection.send(message.createReply());
            break;
        case StartAnswer::Refuse:
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.Avahi.BadStateError"),
                                         QStringLiteral("Bad state")));
            break;
        case StartAnswer::FailFirst:
            // The browser fails at once, before Start itself is answered.
            emitBrowserSignal(QStringLiteral("Failure"),
                              {QStringLiteral("org.freedesktop.Avahi.NoNetworkError")});
            connection.send(message.createReply());
            break;
        }
    } else if (member == QLatin1String("ResolveService")) {
        lastResolve = message.arguments();
        connection.send(message.createReply(resolveReply));
    } else if (member == QLatin1String("Free")) {
        connection.send(message.createReply());
    } else {
        connection.send(message.createErrorReply(
            QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
    }
    return true;
}
