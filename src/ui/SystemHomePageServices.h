// SPDX-License-Identifier: MIT

#pragma once

#include "HomePageServices.h"

// The system's own services for the page: the platform's DNS-SD browser, the
// given interface lister, the registered URL opener and the real proxy.
HomePageServices systemHomePageServices(InterfaceLister *interfaces);
