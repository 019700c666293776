// SPDX-License-Identifier: MIT

#include "ServiceRecords.h"

#include <algorithm>

namespace {

constexpr uint16_t typeA = 1, typePtr = 12, typeTxt = 16, typeSrv = 33, typeAny = 255;
constexpr uint16_t classIn = 1, classAny = 255;
const DnsName serviceType = splitName("_oscjson._tcp.local");

void u16(std::string &bytes, uint16_t v)
{
    bytes.push_back(char(v >> 8));
    bytes.push_back(char(v & 0xff));
}

} // namespace

ServiceRecords::ServiceRecords(const std::string &instance, const std::string &host,
                               in_addr address, uint16_t port, RecordTtls ttls)
{
    DnsName instanceName = serviceType;
    instanceName.insert(instanceName.begin(), instance);
    const DnsName hostName = splitName(host + ".local");

    m_ptr = {serviceType, typePtr, ttls.ptr, {}};
    appendName(m_ptr.data, instanceName);

    m_srv = {instanceName, typeSrv, ttls.srv, {}};
    u16(m_srv.data, 0); // priority
    u16(m_srv.data, 0); // weight
    u16(m_srv.data, port);
    appendName(m_srv.data, hostName);

    const std::string txt = "txtvers=1";
    m_txt = {instanceName, typeTxt, ttls.txt, std::string(1, char(txt.size())) + txt};

    m_a = {hostName, typeA, ttls.a,
           std::string(reinterpret_cast<const char *>(&address.s_addr), 4)};
}

DnsResponse ServiceRecords::announcement() const
{
    DnsResponse response;
    for (const ResourceRecord *record : {&m_ptr, &m_srv, &m_txt, &m_a})
        response.addAnswer(*record);
    return response;
}

DnsResponse ServiceRecords::browseAnswer() const
{
    DnsResponse response;
    response.addAnswer(m_ptr);
    for (const ResourceRecord *record : {&m_srv, &m_txt, &m_a})
        response.addAdditional(*record);
    return response;
}

DnsResponse ServiceRecords::answer(const std::vector<DnsQuestion> &questions) const
{
    std::vector<const ResourceRecord *> answers;
    const auto add = [&answers](const ResourceRecord &record) {
        if (std::find(answers.begin(), answers.end(), &record) == answers.end())
            answers.push_back(&record);
    };
    for (const DnsQuestion &question : questions) {
        // The unicast-response bit is ignored: every answer goes the same way.
        const uint16_t klass = question.klass & 0x7fff;
        if (klass != classIn && klass != classAny)
            continue;
        const auto asks = [&question](const ResourceRecord &record) {
            return (question.type == record.type || question.type == typeAny) &&
                   sameName(question.name, record.name);
        };
        for (const ResourceRecord *record : {&m_ptr, &m_srv, &m_txt, &m_a}) {
            if (asks(*record))
                add(*record);
        }
    }
    DnsResponse response;
    for (const ResourceRecord *record : answers)
        response.addAnswer(*record);
    if (std::find(answers.begin(), answers.end(), &m_ptr) != answers.end()) {
        for (const ResourceRecord *record : {&m_srv, &m_txt, &m_a}) {
            if (std::find(answers.begin(), answers.end(), record) == answers.end())
                response.addAdditional(*record);
        }
    }
    return response;
}
