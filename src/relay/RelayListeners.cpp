// SPDX-License-Identifier: MIT

#include "RelayListeners.h"

#include "common/QrCode.h"
#include "proxy/server/ProxyListener.h"

RelayListeners::RelayListeners(ServiceBrowsePtr browse, const ProxyOptions &options, bool qrCodes,
                               EventLog log, QObject *parent)
    : QObject(parent)
    , m_browse(std::move(browse))
    , m_options(options)
    , m_qrCodes(qrCodes)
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

QList<QHostAddress> RelayListeners::listeningAddresses() const
{
    QList<QHostAddress> addresses;
    for (auto it = m_listening.cbegin(); it != m_listening.cend(); ++it) {
        if (it->listener)
            addresses.append(QHostAddress(it.key()));
    }
    return addresses;
}

std::optional<quint16> RelayListeners::listeningPort() const
{
    for (const Listening &listening : m_listening) {
        if (listening.listener)
            return listening.port;
    }
    return std::nullopt;
}

QString RelayListeners::url(const QString &address, quint16 port)
{
    return QStringLiteral("http://") + endpoint(address, port) + QLatin1Char('/');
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
            m_log(Console::Stream::Debug,
                  QStringLiteral("stopped listening on ") + url(it.key(), it->port));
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
    auto *listener = new ProxyListener(m_browse, m_options, this);
    if (const std::optional<Failure> failure = listener->bind(address, port)) {
        delete listener;
        m_log(Console::Stream::Failure, QStringLiteral("bind failed on %1: %2")
                                            .arg(endpoint(address, port), failure->message()));
        return;
    }
    listener->serve();
    m_listening.insert(address, Listening{listener, port});
    const QString link = url(address, port);
    m_log(Console::Stream::Debug, QStringLiteral("listening on ") + link);
    if (!m_qrCodes)
        return;
    if (const std::optional<QrCode> code = QrCode::encode(link)) {
        QString text = code->toTerminalText();
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1); // the log ends the line itself
        m_log(Console::Stream::Debug, text);
    }
}
