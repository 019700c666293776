// SPDX-License-Identifier: MIT

#include "ThisComputerAddresses.h"

#include <QNetworkInterface>

using namespace std::chrono_literals;

// Keeps this computer's addresses as a set of raw byte keys and answers lookups from it.
// Construction only connects the signals: the set stays empty, and lookups find nothing, until
// start or refresh has read the source. Each refresh replaces the whole set, so addresses that
// have gone drop out.
ThisComputerAddresses::ThisComputerAddresses(QObject *parent)
    : ThisComputerAddresses(&QNetworkInterface::allAddresses, parent)
{
}

ThisComputerAddresses::ThisComputerAddresses(Source source, QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
{
    connect(&m_watch, &AddressWatch::changed, this, &ThisComputerAddresses::refresh);
    m_rescan.setInterval(2s);
    connect(&m_rescan, &QTimer::timeout, this, &ThisComputerAddresses::refresh);
}

void ThisComputerAddresses::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_watch.start())
        m_rescan.start();
    refresh();
}

QByteArray ThisComputerAddresses::key(const QHostAddress &address)
{
    // An IPv4 address is the same address when it arrives mapped into IPv6.
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) {
        const char bytes[4] = {char(ipv4 >> 24), char(ipv4 >> 16), char(ipv4 >> 8), char(ipv4)};
        return QByteArray(bytes, 4);
    }
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(ipv6.c), 16);
}

bool ThisComputerAddresses::contains(const QHostAddress &address) const
{
    // key returns bytes even for a null address, so null is refused here and left out in refresh.
    return !address.isNull() && m_addresses.contains(key(address));
}

void ThisComputerAddresses::refresh()
{
    QSet<QByteArray> now;
    for (const QHostAddress &address : m_source()) {
        if (!address.isNull())
            now.insert(key(address));
    }
    m_addresses = std::move(now);
}
