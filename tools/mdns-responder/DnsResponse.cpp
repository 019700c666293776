// SPDX-License-Identifier: MIT

#include "DnsResponse.h"

#include <algorithm>

namespace {

constexpr uint16_t classIn = 1; // never with the cache-flush bit, as such responders send it

void u16(std::string &bytes, uint16_t v)
{
    bytes.push_back(char(v >> 8));
    bytes.push_back(char(v & 0xff));
}

void u32(std::string &bytes, uint32_t v)
{
    u16(bytes, uint16_t(v >> 16));
    u16(bytes, uint16_t(v & 0xffff));
}

} // namespace

std::string DnsResponse::bytes(uint32_t ttlCap) const
{
    std::string bytes;
    u16(bytes, m_id);
    u16(bytes, 0x8400); // a response, authoritative
    u16(bytes, uint16_t(m_questions.size()));
    u16(bytes, uint16_t(m_answers.size()));
    u16(bytes, 0);
    u16(bytes, uint16_t(m_additionals.size()));
    for (const DnsQuestion &question : m_questions) {
        appendName(bytes, question.name);
        u16(bytes, question.type);
        u16(bytes, question.klass);
    }
    for (const auto *section : {&m_answers, &m_additionals}) {
        for (const ResourceRecord &record : *section) {
            appendName(bytes, record.name);
            u16(bytes, record.type);
            u16(bytes, classIn);
            u32(bytes, std::min(record.ttl, ttlCap));
            u16(bytes, uint16_t(record.data.size()));
            bytes += record.data;
        }
    }
    return bytes;
}
