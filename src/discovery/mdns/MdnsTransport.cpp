// SPDX-License-Identifier: MIT

#include "MdnsTransport.h"

#include "DnsMessage.h"

#include <QNetworkInterface>
#include <QVariant>

#include <algorithm>

namespace {

const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));
constexpr quint16 mdnsPort = 5353;
// One turn of the loop reads at most this many packets, so that a flood
// cannot hold the loop: the rest waits for the next turn, and what does not
// fit the kernel's buffer meanwhile is dropped there.
constexpr int readsPerTurn = 32;

bool hasIPv4(const QNetworkInterface &interface)
{
    const QList<QNetworkAddressEntry> entries = interface.addressEntries();
    return std::any_of(entries.begin(), entries.end(), [](const QNetworkAddressEntry &entry) {
        return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
    });
}

QList<QNetworkInterface> multicastInterfaces()
{
    QList<QNetworkInterface> usable;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) &&
            flags.testFlag(QNetworkInterface::IsRunning) &&
            flags.testFlag(QNetworkInterface::CanMulticast) && hasIPv4(interface))
            usable.append(interface);
    }
    return usable;
}

} // namespace

MdnsTransport::MdnsTransport(QObject *parent)
    : QObject(parent)
    , m_queryReader(m_query, readsPerTurn, [this] { return readOne(m_query, true); })
    , m_listenReader(m_listen, readsPerTurn, [this] { return readOne(m_listen, false); })
{
    // One byte more than a packet may hold: a longer one is seen as such.
    m_buffer.resize(maxDnsPacket + 1);
}

std::optional<QString> MdnsTransport::open()
{
    if (!m_query.bind(QHostAddress::AnyIPv4, 0))
        return QStringLiteral("cannot open a UDP socket for mDNS queries: ") +
               m_query.errorString();
    m_query.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(0));
    m_query.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    // Shared with every other responder on this computer, never taken from them.
    m_listening = m_listen.bind(QHostAddress::AnyIPv4, mdnsPort,
                                QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    if (!m_listening)
        m_listenError = m_listen.errorString();
    return std::nullopt;
}

void MdnsTransport::sendQuery(const QByteArray &query)
{
    for (const QNetworkInterface &interface : multicastInterfaces()) {
        if (m_listening && !m_joined.contains(interface.index()) &&
            m_listen.joinMulticastGroup(mdnsGroup, interface))
            m_joined.insert(interface.index());
        m_query.setMulticastInterface(interface);
        m_query.writeDatagram(query, mdnsGroup, mdnsPort);
    }
}

bool MdnsTransport::readOne(QUdpSocket &socket, bool fromQuerySocket)
{
    QHostAddress sender;
    quint16 senderPort = 0;
    // Read into one buffer: a packet that is dropped costs no allocation.
    const qint64 size = socket.readDatagram(m_buffer.data(), m_buffer.size(), &sender, &senderPort);
    if (size < 0)
        return false; // an error (an ICMP report, say) is no packet
    if (m_receiver)
        m_receiver(QByteArrayView(m_buffer.constData(), size), sender, senderPort, fromQuerySocket);
    return true;
}
