// SPDX-License-Identifier: MIT

#include "DnsQuery.h"

namespace {

uint16_t u16at(const std::string &packet, size_t at)
{
    return uint16_t((static_cast<unsigned char>(packet[at]) << 8) |
                    static_cast<unsigned char>(packet[at + 1]));
}

} // namespace

std::optional<DnsQuery> DnsQuery::parse(const std::string &packet)
{
    if (packet.size() < 12)
        return std::nullopt;
    const uint16_t flags = u16at(packet, 2);
    if ((flags & 0x8000) != 0 || (flags & 0x7800) != 0)
        return std::nullopt; // a response, or not a standard query
    DnsQuery query;
    query.m_id = u16at(packet, 0);
    const uint16_t count = u16at(packet, 4);
    size_t offset = 12;
    for (uint16_t i = 0; i < count; ++i) {
        DnsQuestion question;
        if (!readName(packet, offset, question.name) || offset + 4 > packet.size())
            return std::nullopt;
        question.type = u16at(packet, offset);
        question.klass = u16at(packet, offset + 2);
        offset += 4;
        query.m_questions.push_back(std::move(question));
    }
    return query;
}
