// SPDX-License-Identifier: MIT

#include "SystemDnsSdBrowser.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtGlobal>

// One backend per platform, each in its own file behind DnsSdBrowser.
#if defined(Q_OS_LINUX)
#include "AvahiDnsSdBrowser.h"
#else
#error "No DNS-SD backend for this platform yet"
#endif

namespace {
DnsSdBrowser *makeSystemBrowser()
{
#if defined(Q_OS_LINUX)
    return new AvahiDnsSdBrowser(QDBusConnection::systemBus(), QCoreApplication::instance());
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
