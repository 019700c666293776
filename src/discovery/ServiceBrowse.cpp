// SPDX-License-Identifier: MIT

#include "ServiceBrowse.h"

#include "common/Pending.h"

#include <QUuid>

ServiceBrowse::ServiceBrowse(QString id, LocalServiceCheck check, ServiceChoice choice,
                             DnsSdBrowser *browser)
    : m_id(std::move(id))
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
                    m_browser->setRejected(m_id, instance, rejected);
            });
    connect(&m_portWatch, &LocalPortWatch::refused, this,
            [this](quint16 port) { onRefused(port, RefusedTo::PortWatch); });
}

ServiceBrowse::~ServiceBrowse()
{
    if (m_browser)
        m_browser->browseEnded(m_id);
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
    QList<quint16> ports;
    for (const FoundService &listed : found) {
        if (listed.port && !ports.contains(*listed.port))
            ports.append(*listed.port);
    }
    m_portWatch.setPorts(ports);
    if (!m_browser)
        return;
    const std::optional<FoundService> served = m_choice.pick(found);
    if (m_served && (!served || !served->sameInstance(*m_served)))
        m_browser->setServed(m_id, *m_served, false);
    if (served && (!m_served || !served->sameInstance(*m_served)))
        m_browser->setServed(m_id, *served, true);
    m_served = served;
    const bool searching = std::none_of(
        found.begin(), found.end(), [this](const FoundService &s) { return m_choice.wants(s); });
    if (searching != m_searching) {
        m_searching = searching;
        m_browser->setSearching(m_id, searching);
    }
}

// Runs one browse start: wires the browser's reports to the browse, and
// completes the start once the request was accepted and browsing has begun.
class BrowseStart : public QObject
{
public:
    BrowseStart(DnsSdBrowser *browser, const QString &serviceType, LocalServiceCheck check,
                ServiceChoice choice)
        : QObject(browser)
        , m_browser(browser)
        , m_browse(new ServiceBrowse(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     std::move(check), std::move(choice), browser))
    {
        m_promise.start();
        ServiceBrowse *browse = m_browse.get();
        const QString id = browse->id();

        m_reports << connect(browser, &DnsSdBrowser::instanceFound, browse,
                             [browser, browse, id](const QString &browseId, const FoundService &s) {
                                 if (browseId == id)
                                     onFound(browser, browse, s);
                             });
        m_reports << connect(browser, &DnsSdBrowser::portsChanged, browse,
                             [browse, id](const QString &browseId, const FoundService &s,
                                          const QList<quint16> &ports) {
                                 if (browseId == id && !s.isEmpty())
                                     browse->m_instances->portsRecorded(s, ports);
                             });
        m_reports << connect(browser, &DnsSdBrowser::instanceLost, browse,
                             [browse, id](const QString &browseId, const FoundService &s) {
                                 if (browseId == id)
                                     onLost(browse, s);
                             });
        connect(browser, &DnsSdBrowser::browsingBegun, this, [this, id](const QString &browseId) {
            if (browseId != id)
                return;
            m_begun = true;
            completeIfReady();
        });
        connect(browser, &DnsSdBrowser::browsingFailed, this,
                [this, id](const QString &browseId, const QString &cause, const QString &message) {
                    if (browseId == id)
                        fail(Failure(cause + QStringLiteral(": ") + message));
                });

        const QFuture<void> request = browser->browse(id, serviceType);
        browser->setWanted(id, browse->m_choice);
        whenFinished(request, this, [this](QFuture<void> accepted) {
            const Outcome<void> outcome = outcomeOf(accepted);
            if (!outcome.ok()) {
                fail(*outcome.failure);
                return;
            }
            m_accepted = true;
            completeIfReady();
        });
    }

    QFuture<ServiceBrowsePtr> future() { return m_promise.future(); }

private:
    // The browse handles found and lost reports itself for as long as it
    // lives; the resolution's answer is dropped if the browse is gone.
    static void onFound(DnsSdBrowser *browser, ServiceBrowse *browse, const FoundService &reported);
    static void onLost(ServiceBrowse *browse, const FoundService &reported);

    void completeIfReady()
    {
        if (m_done || !m_accepted || !m_begun)
            return;
        m_done = true;
        m_promise.addResult(m_browse);
        m_promise.finish();
        finishStart();
    }

    void fail(const Failure &failure)
    {
        if (m_done)
            return;
        m_done = true;
        // A browse whose start failed takes no further reports.
        for (const auto &connection : std::as_const(m_reports))
            disconnect(connection);
        failPromise(m_promise, failure);
        finishStart();
    }

    void finishStart()
    {
        m_browse.reset();
        disconnect(m_browser, nullptr, this, nullptr);
        deleteLater();
    }

    DnsSdBrowser *m_browser;
    ServiceBrowsePtr m_browse;
    QPromise<ServiceBrowsePtr> m_promise;
    QList<QMetaObject::Connection> m_reports;
    bool m_accepted = false;
    bool m_begun = false;
    bool m_done = false;
};

void BrowseStart::onFound(DnsSdBrowser *browser, ServiceBrowse *browse,
                          const FoundService &reported)
{
    if (reported.isEmpty())
        return;
    // Instances are added in the order their resolutions and checks
    // complete; a failed resolution drops the instance until it is reported
    // again.
    whenFinished(browser->resolve(browse->id(), reported), browse,
                 [browse, reported](QFuture<FoundService> resolution) {
                     const Outcome<FoundService> outcome = outcomeOf(resolution);
                     if (outcome.ok())
                         browse->m_instances->resolved(reported.mergedWith(*outcome.value));
                 });
}

void BrowseStart::onLost(ServiceBrowse *browse, const FoundService &reported)
{
    if (!reported.isEmpty())
        browse->m_instances->lost(reported);
}

QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check, ServiceChoice choice)
{
    return (new BrowseStart(browser, serviceType, std::move(check), std::move(choice)))->future();
}
