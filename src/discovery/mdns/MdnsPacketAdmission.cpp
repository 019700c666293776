// SPDX-License-Identifier: MIT

#include "MdnsPacketAdmission.h"

#include "address/ThisComputerAddresses.h"

#include <algorithm>

namespace {
constexpr quint16 mdnsPort = 5353;
// Answers are taken only to queries this recent, by their id.
constexpr qint64 queryIdLife = 10000;
constexpr qsizetype maxQueryIds = 16;
} // namespace

MdnsPacketAdmission::MdnsPacketAdmission(const ThisComputerAddresses &thisComputer)
    : m_thisComputer(thisComputer)
{
}

bool MdnsPacketAdmission::admitsSender(const QHostAddress &sender, quint16 senderPort) const
{
    return senderPort == mdnsPort && m_thisComputer.contains(sender);
}

bool MdnsPacketAdmission::admitsMessage(const DnsMessage &message, bool fromQuerySocket,
                                        qint64 now) const
{
    if (!message.isResponse())
        return false;
    if (!fromQuerySocket)
        return true;
    return std::any_of(m_queryIds.begin(), m_queryIds.end(), [&](const auto &query) {
        return query.first == message.id && now - query.second < queryIdLife;
    });
}

void MdnsPacketAdmission::querySent(quint16 id, qint64 now)
{
    m_queryIds.append({id, now});
    if (m_queryIds.size() > maxQueryIds)
        m_queryIds.removeFirst();
}
