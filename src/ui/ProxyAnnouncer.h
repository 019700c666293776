// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsServiceResponder.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

// The window's listener made known on the LAN by mDNS (the window's
// --announce), from its bind until it closes: at its address and port, as
// the browse's served instance, which it follows; nothing while there is
// none. Its end says goodbye.
class ProxyAnnouncer : public QObject
{
    Q_OBJECT
public:
    ProxyAnnouncer(ServiceBrowsePtr browse, const QString &address, quint16 port,
                   QObject *parent = nullptr);

private:
    void follow();

    ServiceBrowsePtr m_browse;
    QList<QHostAddress> m_addresses;
    quint16 m_port;
    MdnsServiceResponder m_responder;
};
