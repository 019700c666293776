// SPDX-License-Identifier: MIT

#pragma once

#include "DnsQuery.h"
#include "DnsResponse.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct RecordTtls
{
    uint32_t ptr, srv, txt, a;
};

// The service's four records: the PTR of _oscjson._tcp.local to the
// instance, its SRV and TXT, and the host's A.
class ServiceRecords
{
public:
    ServiceRecords(const std::string &instance, const std::string &host, in_addr address,
                   uint16_t port, RecordTtls ttls);

    // All four as answers, as the announcements carry them.
    DnsResponse announcement() const;
    // The PTR as the answer, the others as additional records, as a browse
    // is answered.
    DnsResponse browseAnswer() const;
    // What the questions get: the records asked for, and for the PTR the
    // others as additional records; no answers when none is ours.
    DnsResponse answer(const std::vector<DnsQuestion> &questions) const;

private:
    ResourceRecord m_ptr, m_srv, m_txt, m_a;
};
