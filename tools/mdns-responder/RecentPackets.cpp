// SPDX-License-Identifier: MIT

#include "RecentPackets.h"

bool RecentPackets::contains(const std::string &packet, double now) const
{
    for (const auto &[at, bytes] : m_packets) {
        if (now - at < 1.0 && bytes == packet)
            return true;
    }
    return false;
}

void RecentPackets::note(const std::string &packet, double now)
{
    while (!m_packets.empty() && now - m_packets.front().first >= 1.0)
        m_packets.pop_front();
    m_packets.emplace_back(now, packet);
}
