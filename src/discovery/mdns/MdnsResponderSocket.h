// SPDX-License-Identifier: MIT

#pragma once

#include "DatagramBatchReader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUdpSocket>

#include <functional>
#include <optional>

// The responder's own UDP socket, IPv4, apart from the querier's: bound to
// 5353 shared with every other responder on this computer, joined to the
// group on the interfaces it answers on, and with multicast loopback off,
// so that what it multicasts reaches no socket of this computer on Linux.
class MdnsResponderSocket : public QObject
{
    Q_OBJECT
public:
    explicit MdnsResponderSocket(QObject *parent = nullptr);

    // Binds the socket; the reason when it cannot be.
    std::optional<QString> open();
    bool isOpen() const { return m_open; }
    // Joins the group on interface, once.
    void join(const QNetworkInterface &interface);

    void sendMulticast(const QByteArray &packet, const QNetworkInterface &interface);
    void sendUnicast(const QByteArray &packet, const QHostAddress &to, quint16 port);

    // Where each packet goes as it is read; interfaceIndex is the one it
    // came in on, 0 when the system did not say.
    using Receiver = std::function<void(QByteArrayView packet, const QHostAddress &sender,
                                        quint16 senderPort, int interfaceIndex)>;
    void setReceiver(Receiver receiver) { m_receiver = std::move(receiver); }

private:
    bool readOne();

    Receiver m_receiver;
    QUdpSocket m_socket;
    DatagramBatchReader m_reader;
    bool m_open = false;
    QSet<int> m_joined;
};
