// SPDX-License-Identifier: MIT

#include "RecentPackets.h"

bool RecentPackets::contains(const std::string &packet, double now) const
{
    const auto found = m_lastSeen.find(packet);
    return found != m_lastSeen.end() && now - found->second < 1.0;
}

void RecentPackets::note(const std::string &packet, double now)
{
    while (!m_order.empty() && now - m_order.front().first >= 1.0) {
        const auto &[at, bytes] = m_order.front();
        // Seen again since: the later sighting keeps it.
        if (const auto found = m_lastSeen.find(bytes);
            found != m_lastSeen.end() && found->second == at)
            m_lastSeen.erase(found);
        m_order.pop_front();
    }
    m_order.emplace_back(now, packet);
    m_lastSeen[packet] = now;
}
