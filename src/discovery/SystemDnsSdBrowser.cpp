// SPDX-License-Identifier: MIT

#include "SystemDnsSdBrowser.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

// One backend per platform, each in its own file behind DnsSdBrowser.
#if defined(Q_OS_LINUX)
#include "AvahiDnsSdBrowser.h"
#elif defined(Q_OS_WIN)
#include "PlaceholderDnsSdBrowser.h"
#else
#error "No DNS-SD backend for this platform yet"
#endif

namespace {
#if defined(Q_OS_LINUX)
// A connection of our own to the system bus, made anew each time the bus
// has gone: a connection that lost its bus stays lost.
QDBusConnection connectSystemBus()
{
    static int made = 0;
    if (made > 0)
        QDBusConnection::disconnectFromBus(QStringLiteral("portlantern-system-bus-%1").arg(made));
    ++made;
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus,
                                         QStringLiteral("portlantern-system-bus-%1").arg(made));
}
#endif

DnsSdBrowser *makeSystemBrowser()
{
#if defined(Q_OS_LINUX)
    return new AvahiDnsSdBrowser(AvahiDnsSdBrowser::BusConnector(connectSystemBus),
                                 QCoreApplication::instance());
#elif defined(Q_OS_WIN)
    return new PlaceholderDnsSdBrowser(QCoreApplication::instance());
#endif
}
} // namespace

DnsSdBrowser *systemDnsSdBrowser()
{
    static QPointer<DnsSdBrowser> browser;
    if (!browser)
        browser = makeSystemBrowser();
    return browser;
}
