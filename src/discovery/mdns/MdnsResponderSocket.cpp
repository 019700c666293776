// SPDX-License-Identifier: MIT

#include "MdnsResponderSocket.h"

#include "DnsMessage.h"

#include <QNetworkDatagram>
#include <QVariant>

namespace {

const QHostAddress mdnsGroup(QStringLiteral("224.0.0.251"));
constexpr quint16 mdnsPort = 5353;
// As the querier's: a flood cannot hold the loop for more than this many reads.
constexpr int readsPerTurn = 32;

} // namespace

MdnsResponderSocket::MdnsResponderSocket(QObject *parent)
    : QObject(parent)
    , m_reader(m_socket, readsPerTurn, [this] { return readOne(); })
{
}

std::optional<QString> MdnsResponderSocket::open()
{
    if (m_open)
        return std::nullopt;
    // Shared with the system's responder, the game's and our querier's.
    if (!m_socket.bind(QHostAddress::AnyIPv4, mdnsPort,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
        return QStringLiteral("cannot share UDP port 5353: ") + m_socket.errorString();
    m_socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(0));
    m_socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    m_open = true;
    return std::nullopt;
}

void MdnsResponderSocket::join(const QNetworkInterface &interface)
{
    if (!m_open || m_joined.contains(interface.index()))
        return;
    if (m_socket.joinMulticastGroup(mdnsGroup, interface))
        m_joined.insert(interface.index());
}

void MdnsResponderSocket::sendMulticast(const QByteArray &packet,
                                        const QNetworkInterface &interface)
{
    if (!m_open)
        return;
    m_socket.setMulticastInterface(interface);
    m_socket.writeDatagram(packet, mdnsGroup, mdnsPort);
}

void MdnsResponderSocket::sendUnicast(const QByteArray &packet, const QHostAddress &to,
                                      quint16 port)
{
    if (m_open)
        m_socket.writeDatagram(packet, to, port);
}

bool MdnsResponderSocket::readOne()
{
    // One byte more than a packet may hold: a longer one is seen as such.
    const QNetworkDatagram datagram = m_socket.receiveDatagram(maxDnsPacket + 1);
    if (!datagram.isValid())
        return false;
    if (m_receiver)
        m_receiver(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()),
                   int(datagram.interfaceIndex()));
    return true;
}
