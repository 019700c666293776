// SPDX-License-Identifier: MIT

#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

// The packets received or sent in the last second, so that a query seen
// twice (from two interfaces, or repeated at once) is answered once. Looked
// up by their bytes: a flood of thousands a second costs a hash each, not a
// pass over every packet of that second.
class RecentPackets
{
public:
    // True when the same bytes were received or sent within the second
    // before now (CLOCK_MONOTONIC seconds).
    bool contains(const std::string &packet, double now) const;
    void note(const std::string &packet, double now);

private:
    std::deque<std::pair<double, std::string>> m_order; // oldest first, to let go of
    std::unordered_map<std::string, double> m_lastSeen;
};
