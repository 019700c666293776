// SPDX-License-Identifier: MIT

#pragma once

#include "DatagramBatchReader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUdpSocket>

#include <functional>
#include <optional>

// The querier's two UDP sockets, IPv4, through Qt alone so that it builds
// the same on every system.
// - Queries leave from an ephemeral port, so that responders answer them
//   straight back by unicast (legacy unicast, RFC 6762, 6.7), with a
//   multicast TTL of 0: the copy looped back reaches this computer's
//   responders, and none goes onto the network.
// - Where UDP 5353 can be shared with the system's responder and the
//   games', a second socket hears announcements and goodbyes on it. It
//   never sends, so that nobody answers us by multicast.
class MdnsTransport : public QObject
{
    Q_OBJECT
public:
    explicit MdnsTransport(QObject *parent = nullptr);

    // Binds the sockets; the reason when queries cannot be sent at all.
    std::optional<QString> open();
    // Empty while 5353 is shared; otherwise why it could not be.
    const QString &listenError() const { return m_listenError; }

    // Sends the query out of every multicast interface with an IPv4
    // address, and joins the group on those the listener has not joined.
    void sendQuery(const QByteArray &query);

    // Where each packet goes as it is read, in a buffer of the transport's
    // that is reused for the next; fromQuerySocket: an answer to our queries
    // rather than a multicast.
    using Receiver = std::function<void(QByteArrayView packet, const QHostAddress &sender,
                                        quint16 senderPort, bool fromQuerySocket)>;
    void setReceiver(Receiver receiver) { m_receiver = std::move(receiver); }

private:
    bool readOne(QUdpSocket &socket, bool fromQuerySocket);

    Receiver m_receiver;
    QByteArray m_buffer;
    QUdpSocket m_query;
    QUdpSocket m_listen;
    DatagramBatchReader m_queryReader;
    DatagramBatchReader m_listenReader;
    bool m_listening = false;
    QString m_listenError;
    QSet<int> m_joined; // interface indexes the listener joined the group on
};
