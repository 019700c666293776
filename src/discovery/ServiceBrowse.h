// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"
#include "FollowedInstances.h"
#include "FoundService.h"
#include "LocalPortWatch.h"
#include "LocalServiceCheck.h"
#include "ServiceChoice.h"
#include "common/Failure.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>

#include <memory>

class ServiceBrowse;
using ServiceBrowsePtr = std::shared_ptr<ServiceBrowse>;

// One running DNS-SD browse and its live list of present instances, in the
// order in which they were added. An instance is added once the browser has
// reported it with its records and a port of it has passed the browse's
// local-service check; when it moves to another port it keeps its place and
// its port changes. A browse is never stopped; it lives as long as someone
// holds it.
//
// The browser's reports reach the browse from the event loop, one at a
// time, never from inside a call the browse makes to the browser: the path
// from a report to what the browse tells the browser back runs once, to its
// end, before the next report is read.
class ServiceBrowse : public QObject
{
    Q_OBJECT
public:
    // A browse under a new id, taking the browser's reports for it. It is
    // started by startBrowse below.
    ServiceBrowse(DnsSdBrowser *browser, LocalServiceCheck check, ServiceChoice choice);
    ~ServiceBrowse() override;

    const QString &id() const { return m_id; }

    // A copy: later finds and losses do not change it.
    QList<FoundService> foundServices() const { return m_instances->found(); }
    // The instance the program serves: of those listed, the one the browse's
    // choice picks (ServiceChoice).
    std::optional<FoundService> servedService() const;
    // A relayed fetch found 127.0.0.1 refusing at port. It takes the one way
    // of a refused port (onRefused); the list changes later, on the event
    // loop, as with any report.
    void fetchRefused(quint16 port);
    // How many instances the browse follows: for the tests' bounds.
    qsizetype followedCount() const { return m_instances->followedCount(); }
    // How often the ports that passed their checks are watched
    // (LocalPortWatch), for tests.
    void setPortWatchInterval(std::chrono::milliseconds interval);

    // Asks the browser to browse serviceType. Completes once the browser has
    // both accepted the request and reported that browsing began; fails when
    // it refuses or reports that browsing failed to begin, and from then on
    // the browse takes no further reports.
    QFuture<void> begin(const QString &serviceType);

signals:
    // The list changed: an instance was added, removed, or its port changed.
    void foundChanged();

private:
    void takeReports();
    void stopReports();
    void beginFailed(const Failure &failure);
    // Tells the browser what the list now means: whether the search goes
    // on, and which instance is served.
    void onListChanged();
    // What saw 127.0.0.1 refuse a connection at a listed port.
    enum class RefusedTo { Fetch, PortWatch };
    // The one way of a refused port. A relayed fetch's refusal has the
    // instances at that port checked again, since a busy service may refuse
    // one connection; the watch's own probe drops the port at once, since
    // it only asks whether anything listens. Either way the browser looks
    // for the service again.
    void onRefused(quint16 port, RefusedTo seenBy);

    QString m_id;
    ServiceChoice m_choice;
    QPointer<DnsSdBrowser> m_browser;
    std::unique_ptr<FollowedInstances> m_instances;
    LocalPortWatch m_portWatch;
    std::optional<FoundService> m_served;
    bool m_searching = true;
    QList<QMetaObject::Connection> m_reports;
    bool m_takingReports = true;
    std::shared_ptr<QPromise<void>> m_begin;
    bool m_accepted = false;
    bool m_begun = false;
};

// Starts a browse for serviceType on browser. Completes with the browse once
// the browser has both accepted the request and reported that browsing began;
// fails when the browser refuses or reports that browsing failed to begin.
// Each port of a reported instance goes through check before the instance
// is listed at it (proxy/HostInfoCheck.h has the program's check); choice
// says which listed instance is served.
QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check, ServiceChoice choice = {});
