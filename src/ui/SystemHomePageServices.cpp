// SPDX-License-Identifier: MIT

#include "SystemHomePageServices.h"

#include "discovery/SystemDnsSdBrowser.h"
#include "proxy/StartProxy.h"

HomePageServices systemHomePageServices(InterfaceLister *interfaces)
{
    HomePageServices services;
    services.browser = systemDnsSdBrowser();
    services.interfaces = interfaces;
    services.urlOpener = UrlOpener::instance();
    services.startProxy = [](const std::optional<QString> &address, ServiceBrowsePtr browse,
                             ProxyBound onBound, ProxyClosed onClosed) {
        startProxy(address, std::move(browse), std::move(onBound), std::move(onClosed));
    };
    return services;
}
