// SPDX-License-Identifier: MIT

#pragma once

#include "DescriptorServer.h"
#include "StartProxy.h"
#include "common/Failure.h"
#include "discovery/ServiceBrowse.h"

#include <QObject>

#include <optional>

// The listener of one "Start Proxy" press: one listening socket on one
// address and port, the browse it relays for, and its client connections.
// Once closed it stops accepting and deletes itself when its last
// connection has ended.
class ProxyListener : public QObject
{
    Q_OBJECT
public:
    ProxyListener(ServiceBrowsePtr browse, const ProxyOptions &options, QObject *parent);

    // Binds to the address given as numeric text; the failure otherwise.
    std::optional<Failure> bind(const QString &address, quint16 port);
    // Takes connections, the ones already waiting in the backlog first.
    void serve();
    // Stops accepting; idle connections close now, the others after the
    // reply to the request under way.
    void close();

private:
    void onNewConnection(int descriptor);
    void onSessionEnded();

    ServiceBrowsePtr m_browse;
    ProxyOptions m_options;
    DescriptorServer m_server;
    int m_sessions = 0;
    bool m_closed = false;
};
