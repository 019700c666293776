// SPDX-License-Identifier: MIT

#include "RelayListeners.h"

#include "proxy/server/ProxyListener.h"

RelayListeners::RelayListeners(ServiceBrowsePtr browse, EventLog log, QObject *parent)
    : QObject(parent)
    , m_browse(std::move(browse))
    , m_log(std::move(log))
{
}

QString RelayListeners::endpoint(const QString &address, quint16 port)
{
    const QString host = address.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + address + QLatin1Char(']')
                             : address;
    return host + QLatin1Char(':') + QString::number(port);
}

void RelayListeners::match(const QStringList &addresses, std::optional<quint16> port)
{
    for (auto it = m_listening.begin(); it != m_listening.end();) {
        // A listener closes by itself only when its browse has no service,
        // and then it is not wanted either.
        const bool wanted =
            it->listener && port && *port == it->port && addresses.contains(it.key());
        if (wanted) {
            ++it;
            continue;
        }
        if (it->listener) {
            it->listener->close();
            m_log(QStringLiteral("stopped listening on ") + endpoint(it.key(), it->port));
        }
        it = m_listening.erase(it);
    }
    if (!port)
        return;
    for (const QString &address : addresses) {
        if (!m_listening.contains(address))
            listen(address, *port);
    }
}

void RelayListeners::listen(const QString &address, quint16 port)
{
    auto *listener = new ProxyListener(m_browse, ProxyOptions(), this);
    if (const std::optional<Failure> failure = listener->bind(address, port)) {
        delete listener;
        m_log(QStringLiteral("bind failed on %1: %2")
                  .arg(endpoint(address, port), failure->message()));
        return;
    }
    listener->serve();
    m_listening.insert(address, Listening{listener, port});
    m_log(QStringLiteral("listening on ") + endpoint(address, port));
}
