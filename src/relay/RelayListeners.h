// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/ServiceBrowse.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ProxyListener;

// The relay's listeners: one on each chosen address at the service's port,
// each relaying for the one browse exactly as the window's proxy does.
class RelayListeners : public QObject
{
    Q_OBJECT
public:
    using EventLog = std::function<void(const QString &line)>;

    RelayListeners(ServiceBrowsePtr browse, EventLog log, QObject *parent = nullptr);

    // Makes the listeners match: one on every address at port, none when
    // there is no port. Those on addresses that are not chosen any more, or
    // at another port, close; binds that failed before are tried again.
    void match(const QStringList &addresses, std::optional<quint16> port);

    // "A:P", with an IPv6 address in brackets.
    static QString endpoint(const QString &address, quint16 port);

private:
    struct Listening
    {
        QPointer<ProxyListener> listener;
        quint16 port = 0;
    };

    void listen(const QString &address, quint16 port);

    ServiceBrowsePtr m_browse;
    EventLog m_log;
    QMap<QString, Listening> m_listening; // by address
};
