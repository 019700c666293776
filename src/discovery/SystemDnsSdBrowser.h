// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"

// The DNS-SD browser of the platform the program runs on, one for the whole
// process. Made on first use and owned by the application object.
DnsSdBrowser *systemDnsSdBrowser();
