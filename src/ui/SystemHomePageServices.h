// SPDX-License-Identifier: MIT

#pragma once

#include "HomePageServices.h"

// The system's own services for the page: the platform's DNS-SD browser, the
// given interface lister, the registered URL opener and the real proxy; with
// announce, each proxy is made known on the LAN while it listens
// (ProxyAnnouncer).
HomePageServices systemHomePageServices(InterfaceLister *interfaces, bool announce = false);
