// SPDX-License-Identifier: MIT

#pragma once

#include "DnsName.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DnsQuestion
{
    DnsName name;
    uint16_t type = 0;
    uint16_t klass = 0; // as sent, with its unicast-response bit
};

// The question section of an mDNS query; answers and the rest are not read.
class DnsQuery
{
public:
    // The query in packet, or nothing for a response or a malformed packet.
    static std::optional<DnsQuery> parse(const std::string &packet);

    uint16_t id() const { return m_id; }
    const std::vector<DnsQuestion> &questions() const { return m_questions; }

private:
    uint16_t m_id = 0;
    std::vector<DnsQuestion> m_questions;
};
