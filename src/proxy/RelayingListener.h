// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/ProxyOptions.h"

class ProxyListener;
class QObject;

// A listener, owned by parent and not yet bound, that relays every request
// to the browse's served service (forwardRequest) and closes when a request
// says it is to: the browse and the listener meet here, and the listener
// itself knows nothing of either.
ProxyListener *relayingListener(ServiceBrowsePtr browse, const ProxyOptions &options,
                                QObject *parent);
