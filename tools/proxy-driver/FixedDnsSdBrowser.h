// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/DnsSdBrowser.h"

// A browser that knows one service, at a port given on the command line, for
// runs that leave DNS-SD out.
class FixedDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    explicit FixedDnsSdBrowser(quint16 port, QObject *parent = nullptr);

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;

private:
    quint16 m_port;
};
