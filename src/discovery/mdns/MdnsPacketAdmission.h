// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"

#include <QHostAddress>
#include <QList>

#include <utility>

class ThisComputerAddresses;

// Which packets the querier takes records from. The services it finds are
// this computer's, and their responders send from this computer's
// addresses: a packet from any other host is dropped before it is read, by
// its source alone, so that a host on the network can neither add, move nor
// end a service, and its packets cost next to nothing. Answers on the query
// socket must also carry the id of a recent query of ours.
class MdnsPacketAdmission
{
public:
    explicit MdnsPacketAdmission(const ThisComputerAddresses &thisComputer);

    // Before reading: a responder's packet (source port 5353, RFC 6762, 6)
    // from an address of this computer.
    bool admitsSender(const QHostAddress &sender, quint16 senderPort) const;
    // After reading: a response, and on the query socket an answer to a
    // query of ours that left at most a few seconds before now.
    bool admitsMessage(const DnsMessage &message, bool fromQuerySocket, qint64 now) const;
    // A query of ours left now with this id.
    void querySent(quint16 id, qint64 now);

private:
    const ThisComputerAddresses &m_thisComputer;
    QList<std::pair<quint16, qint64>> m_queryIds; // recent queries' ids, and when they left
};
