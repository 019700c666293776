// SPDX-License-Identifier: MIT

#include "ProxyAnnouncer.h"

#include "common/Console.h"

#include <QNetworkInterface>

namespace {

// A listener on every address is announced at this computer's own
// addresses of that family, loopback aside.
QList<QHostAddress> listenedAddresses(const QString &address)
{
    const QHostAddress bound(address);
    if (bound != QHostAddress::AnyIPv4 && bound != QHostAddress::AnyIPv6 &&
        bound != QHostAddress::Any)
        return {bound};
    QList<QHostAddress> addresses;
    for (const QHostAddress &own : QNetworkInterface::allAddresses()) {
        const bool family = bound == QHostAddress::Any || own.protocol() == bound.protocol();
        if (family && !own.isLoopback())
            addresses.append(own);
    }
    return addresses;
}

} // namespace

ProxyAnnouncer::ProxyAnnouncer(ServiceBrowsePtr browse, const QString &address, quint16 port,
                               QObject *parent)
    : QObject(parent)
    , m_browse(std::move(browse))
    , m_addresses(listenedAddresses(address))
    , m_port(port)
    , m_responder(
          [](Console::Stream stream, const QString &line) { Console::writeLine(stream, line); })
{
    connect(m_browse.get(), &ServiceBrowse::foundChanged, this, &ProxyAnnouncer::follow);
    follow();
}

void ProxyAnnouncer::follow()
{
    const std::optional<FoundService> served = m_browse->servedService();
    if (!served || !served->name) {
        m_responder.withdraw();
        return;
    }
    MdnsAnnouncement announcement;
    announcement.served = *served->name;
    announcement.txt = txtStrings(served->txt);
    announcement.port = m_port;
    announcement.addresses = m_addresses;
    m_responder.announce(announcement);
}
