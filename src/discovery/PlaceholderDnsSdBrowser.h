// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"

// TEMPORARY, until the portable mDNS querier (mdns/MdnsDnsSdBrowser) takes
// over on every platform: lets the programs build and run on Windows, where
// there is no DNS-SD backend yet. Every browse is refused, so the window and
// the relay say that DNS-SD is unavailable rather than wait in silence.
class PlaceholderDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    using DnsSdBrowser::DnsSdBrowser;

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    QFuture<FoundService> resolve(const QString &browseId, const FoundService &instance) override;
};
