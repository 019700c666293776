// SPDX-License-Identifier: MIT

#pragma once

#include "DnsName.h"
#include "DnsQuery.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

struct ResourceRecord
{
    DnsName name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string data; // the record data, names in it uncompressed
};

// An mDNS response, written without name compression: its packets are small.
class DnsResponse
{
public:
    void setId(uint16_t id) { m_id = id; }
    void addQuestion(const DnsQuestion &question) { m_questions.push_back(question); }
    void addAnswer(const ResourceRecord &record) { m_answers.push_back(record); }
    void addAdditional(const ResourceRecord &record) { m_additionals.push_back(record); }
    bool hasAnswers() const { return !m_answers.empty(); }

    // The packet; TTLs above ttlCap go out as ttlCap (10 for a legacy unicast
    // answer, 0 for a goodbye).
    std::string bytes(uint32_t ttlCap = std::numeric_limits<uint32_t>::max()) const;

private:
    uint16_t m_id = 0;
    std::vector<DnsQuestion> m_questions;
    std::vector<ResourceRecord> m_answers;
    std::vector<ResourceRecord> m_additionals;
};
