// SPDX-License-Identifier: MIT

#pragma once

#include "common/Console.h"
#include "discovery/ServiceBrowse.h"
#include "proxy/StartProxy.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ProxyListener;

// The relay's listeners: one on each chosen address at one port, each
// relaying for the one browse as the window's proxy does.
class RelayListeners : public QObject
{
    Q_OBJECT
public:
    // One line for the console: an event, or a failure (Stream::Failure).
    using EventLog = std::function<void(Console::Stream stream, const QString &line)>;

    // options are those of every listener; with qrCodes, each URL listened on
    // is followed by its QR code.
    RelayListeners(ServiceBrowsePtr browse, const ProxyOptions &options, bool qrCodes, EventLog log,
                   QObject *parent = nullptr);

    // Makes the listeners match: one on every address at port, none when
    // there is no port. Those on addresses that are not chosen any more, or
    // at another port, close; binds that failed before are tried again.
    void match(const QStringList &addresses, std::optional<quint16> port);

    // The addresses listened on now, and their port (none while none is).
    QList<QHostAddress> listeningAddresses() const;
    std::optional<quint16> listeningPort() const;

    // "A:P", with an IPv6 address in brackets.
    static QString endpoint(const QString &address, quint16 port);
    // "http://A:P/", the URL that clients are given.
    static QString url(const QString &address, quint16 port);

private:
    struct Listening
    {
        QPointer<ProxyListener> listener;
        quint16 port = 0;
    };

    void listen(const QString &address, quint16 port);

    ServiceBrowsePtr m_browse;
    ProxyOptions m_options;
    bool m_qrCodes;
    EventLog m_log;
    QMap<QString, Listening> m_listening; // by address
};
