// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"

class MyHomePageState;
class UrlOpener;

// Shows the bound proxy: the status text and a link with the proxy's URL,
// then lays the page out again. The link reads the address and the browse's
// port anew at each tap.
void onBound(MyHomePageState &state, const ServiceBrowsePtr &browse, UrlOpener *opener);

// Opens the proxy's URL with the address and port as they are now. The
// opener's outcome is not awaited; failures go to the console.
void openProxyLink(MyHomePageState &state, const ServiceBrowse &browse, UrlOpener *opener);
