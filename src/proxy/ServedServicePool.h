// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "proxy/upstream/UpstreamPool.h"

class QObject;

// The relay's keep-alive to its service: a pool for the connections to the
// port of the browse's served service, owned by parent. It is emptied when
// that port moves or the service goes.
UpstreamPool *servedServicePool(const ServiceBrowsePtr &browse, QObject *parent);
