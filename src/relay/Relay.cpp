// SPDX-License-Identifier: MIT

#include "Relay.h"

#include "address/ChosenAddresses.h"
#include "common/Pending.h"
#include "proxy/HostInfoCheck.h"
#include "proxy/ServedServicePool.h"

#include <QTimer>

#include <chrono>
#include <utility>

namespace {

const QString serviceType = QStringLiteral("_oscjson._tcp");
// A browse fails only when no UDP socket can be had; that may pass.
constexpr std::chrono::seconds browseRetry{5};

QString nameOf(const FoundService &service)
{
    return service.name.value_or(QStringLiteral("(no name)"));
}

QString portOf(const FoundService &service)
{
    return service.port ? QString::number(*service.port) : QStringLiteral("(none)");
}

} // namespace

Relay::Relay(DnsSdBrowser *browser, RelayOptions options, AddressSource addresses, EventLog log,
             QObject *parent)
    : QObject(parent)
    , m_browser(browser)
    , m_options(std::move(options))
    , m_addresses(std::move(addresses))
    , m_log(std::move(log))
{
    if (m_options.announce)
        m_responder = std::make_unique<MdnsServiceResponder>(m_log);
}

void Relay::logEvent(const QString &line)
{
    m_log(Console::Stream::Debug, line);
}

void Relay::start()
{
    startBrowsing();
}

void Relay::startBrowsing()
{
    if (m_browseStarting)
        return;
    m_browseStarting = true;
    whenFinished(
        startBrowse(m_browser, serviceType, hostInfoCheck(), ServiceChoice{m_options.serviceName}),
        this, [this](QFuture<ServiceBrowsePtr> started) {
            m_browseStarting = false;
            const Outcome<ServiceBrowsePtr> outcome = outcomeOf(started);
            if (!outcome.ok()) {
                m_log(Console::Stream::Failure,
                      QStringLiteral("browsing failed: %1; trying again in %2 s")
                          .arg(outcome.failure->message())
                          .arg(browseRetry.count()));
                QTimer::singleShot(browseRetry, this, [this] { startBrowsing(); });
                return;
            }
            onBrowseStarted(*outcome.value);
        });
}

void Relay::onBrowseStarted(const ServiceBrowsePtr &browse)
{
    m_browse = browse;
    ProxyOptions proxy;
    // A fixed port is kept between two services, and answers 503 meanwhile.
    proxy.closeWithoutService = !m_options.port;
    proxy.requestLines = !m_options.quiet;
    // The relay is our own client of the service: it keeps its connections.
    proxy.fetch.pool = servedServicePool(browse, this);
    m_listeners = std::make_unique<RelayListeners>(browse, proxy, m_options.qrCodes, m_log);
    connect(browse.get(), &ServiceBrowse::foundChanged, this, &Relay::onFoundChanged);
    onFoundChanged();
}

void Relay::addressesChanged()
{
    matchListeners();
}

void Relay::onFoundChanged()
{
    const std::optional<FoundService> first = m_browse->servedService();
    if (m_followed && (!first || !first->sameInstance(*m_followed)))
        logEvent(QStringLiteral("service lost: ") + nameOf(*m_followed));
    if (first && (!m_followed || !first->sameInstance(*m_followed)))
        logEvent(
            QStringLiteral("service found: %1 on port %2").arg(nameOf(*first), portOf(*first)));
    else if (first && first->port != m_followed->port)
        logEvent(QStringLiteral("service port changed: %1 now on port %2")
                     .arg(nameOf(*first), portOf(*first)));
    m_followed = first;
    matchListeners();
}

void Relay::matchListeners()
{
    if (!m_listeners)
        return;
    const QStringList addresses =
        chosenAddresses(m_options.addresses, m_options.interfaceName, m_addresses());
    // A fixed port holds whatever the service's is. A service's port 0 would
    // take any free port, which no client could know of.
    std::optional<quint16> port = m_options.port;
    if (!port && m_followed && m_followed->port && *m_followed->port != 0)
        port = m_followed->port;
    m_listeners->match(addresses, port);
    if (addresses.isEmpty() && m_hadAddresses)
        logEvent(QStringLiteral("no address to listen on"));
    m_hadAddresses = !addresses.isEmpty();
    matchAnnouncement();
}

void Relay::matchAnnouncement()
{
    if (!m_responder)
        return;
    const std::optional<quint16> port = m_listeners->listeningPort();
    if (!m_followed || !m_followed->name || !port) {
        m_responder->withdraw();
        return;
    }
    MdnsAnnouncement announcement;
    announcement.served = *m_followed->name;
    announcement.txt = txtStrings(m_followed->txt);
    announcement.port = *port;
    announcement.addresses = m_listeners->listeningAddresses();
    m_responder->announce(announcement);
}
