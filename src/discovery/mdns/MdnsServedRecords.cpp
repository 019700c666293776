// SPDX-License-Identifier: MIT

#include "MdnsServedRecords.h"

#include <algorithm>

namespace {

DnsRecord recordOf(const DnsName &name, quint16 type, quint32 ttl, bool unique)
{
    DnsRecord record;
    record.name = name;
    record.type = type;
    record.ttl = ttl;
    record.cacheFlush = unique;
    return record;
}

} // namespace

DnsName MdnsServedRecords::serviceType()
{
    return dnsName("_oscjson._tcp.local");
}

DnsName MdnsServedRecords::enumerationName()
{
    return dnsName("_services._dns-sd._udp.local");
}

DnsRecord MdnsServedRecords::pointer() const
{
    DnsRecord record = recordOf(serviceType(), DnsType::PTR, otherTtl, false);
    record.target = instance;
    return record;
}

DnsRecord MdnsServedRecords::enumeration() const
{
    DnsRecord record = recordOf(enumerationName(), DnsType::PTR, otherTtl, false);
    record.target = serviceType();
    return record;
}

DnsRecord MdnsServedRecords::service() const
{
    DnsRecord record = recordOf(instance, DnsType::SRV, hostTtl, true);
    record.port = port;
    record.target = host;
    return record;
}

DnsRecord MdnsServedRecords::text() const
{
    DnsRecord record = recordOf(instance, DnsType::TXT, otherTtl, true);
    record.strings = txt;
    return record;
}

QList<DnsRecord> MdnsServedRecords::addressRecords() const
{
    QList<DnsRecord> records;
    for (const QHostAddress &address : addresses) {
        bool isIPv4 = false;
        const quint32 ipv4 = address.toIPv4Address(&isIPv4);
        DnsRecord record = recordOf(host, isIPv4 ? DnsType::A : DnsType::AAAA, hostTtl, true);
        if (isIPv4) {
            const char bytes[4] = {char(ipv4 >> 24), char(ipv4 >> 16), char(ipv4 >> 8), char(ipv4)};
            record.address = QByteArray(bytes, 4);
        } else {
            const Q_IPV6ADDR ipv6 = address.toIPv6Address();
            record.address = QByteArray(reinterpret_cast<const char *>(ipv6.c), 16);
        }
        records.append(record);
    }
    return records;
}

DnsRecord MdnsServedRecords::instanceNsec() const
{
    DnsRecord record = recordOf(instance, DnsType::NSEC, hostTtl, true);
    record.target = instance;
    record.nsecTypes = {DnsType::TXT, DnsType::SRV};
    return record;
}

DnsRecord MdnsServedRecords::hostNsec() const
{
    DnsRecord record = recordOf(host, DnsType::NSEC, hostTtl, true);
    record.target = host;
    for (const DnsRecord &address : addressRecords()) {
        if (!record.nsecTypes.contains(address.type))
            record.nsecTypes.append(address.type);
    }
    return record;
}

QList<DnsRecord> MdnsServedRecords::all() const
{
    return QList<DnsRecord>{pointer(), enumeration(), service(), text()} + addressRecords();
}

bool MdnsServedRecords::holds(const DnsRecord &record) const
{
    const QList<DnsRecord> ours = all();
    return std::any_of(ours.begin(), ours.end(),
                       [&](const DnsRecord &r) { return r.sameRecord(record); });
}
