// SPDX-License-Identifier: MIT

#include "ServiceBrowse.h"

#include "common/Pending.h"

#include <QUuid>

ServiceBrowse::ServiceBrowse(DnsSdBrowser *browser, LocalServiceCheck check, ServiceChoice choice)
    : m_id(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_choice(std::move(choice))
    , m_browser(browser)
    , m_instances(std::make_unique<FollowedInstances>(std::move(check), m_choice))
{
    connect(m_instances.get(), &FollowedInstances::changed, this, [this] {
        onListChanged();
        emit foundChanged();
    });
    // The browser gives up the rejected first when it can follow no more.
    connect(m_instances.get(), &FollowedInstances::rejectionChanged, this,
            [this](const FoundService &instance, bool rejected) {
                if (m_browser)
                    m_browser->setRejected(m_id, instance.dnsName, rejected);
            });
    connect(m_instances.get(), &FollowedInstances::passedPortsChanged, this,
            [this] { m_portWatch.setPorts(m_instances->passedPorts()); });
    connect(&m_portWatch, &LocalPortWatch::refused, this,
            [this](quint16 port) { onRefused(port, RefusedTo::PortWatch); });
    takeReports();
}

ServiceBrowse::~ServiceBrowse()
{
    if (m_browser)
        m_browser->browseEnded(m_id);
}

void ServiceBrowse::takeReports()
{
    if (!m_browser)
        return;
    // Queued: a report comes from the event loop, never in the middle of
    // onListChanged, whatever the browser does inside the calls it gets.
    m_reports << connect(
        m_browser, &DnsSdBrowser::instanceFound, this,
        [this](const QString &browseId, const InstanceRecords &instance) {
            if (browseId == m_id && m_takingReports)
                m_instances->found(instance);
        },
        Qt::QueuedConnection);
    m_reports << connect(
        m_browser, &DnsSdBrowser::instanceLost, this,
        [this](const QString &browseId, const InstanceRecords &instance) {
            if (browseId == m_id && m_takingReports)
                m_instances->lost(instance);
        },
        Qt::QueuedConnection);
    m_reports << connect(
        m_browser, &DnsSdBrowser::browsingBegun, this,
        [this](const QString &browseId) {
            if (browseId != m_id || !m_begin || !m_takingReports)
                return;
            m_begun = true;
            if (m_accepted)
                std::exchange(m_begin, nullptr)->finish();
        },
        Qt::QueuedConnection);
    m_reports << connect(
        m_browser, &DnsSdBrowser::browsingFailed, this,
        [this](const QString &browseId, const QString &cause, const QString &message) {
            if (browseId == m_id && m_takingReports)
                beginFailed(Failure(cause + QStringLiteral(": ") + message));
        },
        Qt::QueuedConnection);
}

void ServiceBrowse::stopReports()
{
    // Reports already queued are dropped too.
    m_takingReports = false;
    for (const QMetaObject::Connection &connection : std::as_const(m_reports))
        disconnect(connection);
    m_reports.clear();
}

QFuture<void> ServiceBrowse::begin(const QString &serviceType)
{
    if (!m_browser)
        return failedFuture<void>(Failure(QStringLiteral("no DNS-SD browser")));
    m_begin = std::make_shared<QPromise<void>>();
    m_begin->start();
    const QFuture<void> begun = m_begin->future();
    const QFuture<void> request = m_browser->browse(m_id, serviceType);
    m_browser->setWanted(m_id, m_choice);
    whenFinished(request, this, [this](QFuture<void> accepted) {
        const Outcome<void> outcome = outcomeOf(accepted);
        if (!outcome.ok()) {
            beginFailed(*outcome.failure);
            return;
        }
        m_accepted = true;
        if (m_begun && m_begin)
            std::exchange(m_begin, nullptr)->finish();
    });
    return begun;
}

void ServiceBrowse::beginFailed(const Failure &failure)
{
    if (!m_begin)
        return;
    // A browse whose start failed takes no further reports.
    stopReports();
    failPromise(*std::exchange(m_begin, nullptr), failure);
}

std::optional<FoundService> ServiceBrowse::servedService() const
{
    return m_choice.pick(m_instances->found());
}

void ServiceBrowse::fetchRefused(quint16 port)
{
    onRefused(port, RefusedTo::Fetch);
}

void ServiceBrowse::onRefused(quint16 port, RefusedTo seenBy)
{
    if (seenBy == RefusedTo::Fetch)
        m_instances->checkAgain(port);
    else
        m_instances->drop(port); // no request goes to it any more
    if (m_browser)
        m_browser->lookAgain(m_id);
}

void ServiceBrowse::setPortWatchInterval(std::chrono::milliseconds interval)
{
    m_portWatch.setInterval(interval);
}

void ServiceBrowse::onListChanged()
{
    const QList<FoundService> &found = m_instances->found();
    if (!m_browser)
        return;
    const std::optional<FoundService> served = m_choice.pick(found);
    if (m_served && (!served || !served->sameInstance(*m_served)))
        m_browser->setServed(m_id, m_served->dnsName, false);
    if (served && (!m_served || !served->sameInstance(*m_served)))
        m_browser->setServed(m_id, served->dnsName, true);
    m_served = served;
    const bool searching = std::none_of(
        found.begin(), found.end(), [this](const FoundService &s) { return m_choice.wants(s); });
    if (searching != m_searching) {
        m_searching = searching;
        m_browser->setSearching(m_id, searching);
    }
}

QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check, ServiceChoice choice)
{
    if (!browser)
        return failedFuture<ServiceBrowsePtr>(Failure(QStringLiteral("no DNS-SD browser")));
    auto browse = std::make_shared<ServiceBrowse>(browser, std::move(check), std::move(choice));
    auto started = std::make_shared<QPromise<ServiceBrowsePtr>>();
    started->start();
    QFuture<ServiceBrowsePtr> future = started->future();
    // The browse is held here until its start ends; a failed one is then let
    // go. The browser outlives the start, and the browse may not.
    whenFinished(browse->begin(serviceType), browser,
                 [browse, started](QFuture<void> begun) mutable {
                     const Outcome<void> outcome = outcomeOf(begun);
                     if (!outcome.ok()) {
                         failPromise(*started, *outcome.failure);
                     } else {
                         started->addResult(browse);
                         started->finish();
                     }
                     browse.reset();
                 });
    return future;
}
