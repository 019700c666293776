// SPDX-License-Identifier: MIT

#pragma once

#include "address/InterfaceLister.h"
#include "discovery/DnsSdBrowser.h"
#include "discovery/LocalServiceCheck.h"
#include "discovery/ServiceBrowse.h"
#include "proxy/HostInfoCheck.h"
#include "proxy/StartProxy.h"
#include "ui/UrlOpener.h"

#include <functional>
#include <optional>

using StartProxyFunction =
    std::function<void(const std::optional<QString> &address, ServiceBrowsePtr browse,
                       ProxyBound onBound, ProxyClosed onClosed)>;

// What the home page talks to. The program uses the system's; tests put
// fakes in their place.
struct HomePageServices
{
    DnsSdBrowser *browser = nullptr;
    InterfaceLister *interfaces = nullptr;
    UrlOpener *urlOpener = nullptr;
    StartProxyFunction startProxy;
    // What each found instance's port must pass before the page's browses list it.
    LocalServiceCheck checkService = hostInfoCheck();
};
