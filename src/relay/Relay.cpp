// SPDX-License-Identifier: MIT

#include "Relay.h"

#include "ChosenAddresses.h"
#include "common/Pending.h"
#include "proxy/HostInfoCheck.h"

#include <utility>

namespace {

const QString serviceType = QStringLiteral("_oscjson._tcp");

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
    connect(m_browser, &DnsSdBrowser::daemonGone, this, [this] {
        logEvent(QStringLiteral("DNS-SD daemon gone: the service is kept until it is back"));
    });
    connect(m_browser, &DnsSdBrowser::daemonBack, this, [this] {
        logEvent(QStringLiteral("DNS-SD daemon back"));
        // A browse that could not start without the daemon starts now; a
        // running one is made anew by the browser itself.
        if (!m_browse && m_browseStarting)
            m_startAgain = true;
        else if (!m_browse)
            startBrowsing();
    });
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
    whenFinished(startBrowse(m_browser, serviceType, hostInfoCheck()), this,
                 [this](QFuture<ServiceBrowsePtr> started) {
                     m_browseStarting = false;
                     const Outcome<ServiceBrowsePtr> outcome = outcomeOf(started);
                     if (!outcome.ok() && std::exchange(m_startAgain, false)) {
                         startBrowsing();
                         return;
                     }
                     if (!outcome.ok()) {
                         m_log(Console::Stream::Failure,
                               QStringLiteral("browsing failed: %1; trying again when the DNS-SD "
                                              "daemon is back")
                                   .arg(outcome.failure->message()));
                         return;
                     }
                     onBrowseStarted(*outcome.value);
                 });
}

void Relay::onBrowseStarted(const ServiceBrowsePtr &browse)
{
    m_browse = browse;
    m_startAgain = false;
    ProxyOptions proxy;
    // A fixed port is kept between two services, and answers 503 meanwhile.
    proxy.closeWithoutService = !m_options.port;
    proxy.requestLines = !m_options.quiet;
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
    const QList<FoundService> found = m_browse->foundServices();
    const std::optional<FoundService> first =
        found.isEmpty() ? std::nullopt : std::optional(found.first());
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
    const QStringList addresses = chosenAddresses(m_options, m_addresses());
    // A fixed port holds whatever the service's is. A service's port 0 would
    // take any free port, which no client could know of.
    std::optional<quint16> port = m_options.port;
    if (!port && m_followed && m_followed->port && *m_followed->port != 0)
        port = m_followed->port;
    m_listeners->match(addresses, port);
    if (addresses.isEmpty() && m_hadAddresses)
        logEvent(QStringLiteral("no address to listen on"));
    m_hadAddresses = !addresses.isEmpty();
}
