// SPDX-License-Identifier: MIT

#include "SystemHomePageServices.h"

#include "discovery/SystemDnsSdBrowser.h"
#include "proxy/StartProxy.h"
#include "ui/ProxyAnnouncer.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>

HomePageServices systemHomePageServices(InterfaceLister *interfaces, bool announce)
{
    HomePageServices services;
    services.browser = systemDnsSdBrowser();
    services.interfaces = interfaces;
    services.urlOpener = UrlOpener::instance();
    services.startProxy = [announce](const std::optional<QString> &address, ServiceBrowsePtr browse,
                                     ProxyBound onBound, ProxyClosed onClosed) {
        if (!announce) {
            startProxy(address, std::move(browse), std::move(onBound), std::move(onClosed));
            return;
        }
        // From the bind until the close; the application ends it otherwise.
        auto announcer = std::make_shared<QPointer<ProxyAnnouncer>>();
        startProxy(
            address, browse,
            [browse, announcer, onBound](const QString &bound, quint16 port) {
                *announcer = new ProxyAnnouncer(browse, bound, port, QCoreApplication::instance());
                if (onBound)
                    onBound(bound, port);
            },
            [announcer, onClosed](const QString &why) {
                delete announcer->data();
                if (onClosed)
                    onClosed(why);
            });
    };
    return services;
}
