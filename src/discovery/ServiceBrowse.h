// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"
#include "FollowedInstances.h"
#include "FoundService.h"
#include "LocalServiceCheck.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class ServiceBrowse;
using ServiceBrowsePtr = std::shared_ptr<ServiceBrowse>;

// One running DNS-SD browse and its live list of present instances, in the
// order in which they were added. An instance is added once it is resolved
// and its port has passed the browse's local-service check; when it moves to
// another port it keeps its place and its port changes. A browse is never
// stopped; it lives as long as someone holds it.
class ServiceBrowse : public QObject
{
    Q_OBJECT
public:
    const QString &id() const { return m_id; }
    // A copy: later finds and losses do not change it.
    QList<FoundService> foundServices() const { return m_instances->found(); }
    // A connection to 127.0.0.1 at port was refused: the instances listed at
    // that port are checked again at once, and dropped when the check fails.
    // The list changes later, on the event loop, as with any report.
    void noticeRefused(quint16 port) const { m_instances->noticeRefused(port); }

signals:
    // The list changed: an instance was added, removed, or its port changed.
    void foundChanged();

private:
    friend class BrowseStart;
    ServiceBrowse(QString id, LocalServiceCheck check);

    QString m_id;
    std::unique_ptr<FollowedInstances> m_instances;
};

// Starts a browse for serviceType on browser. Completes with the browse once
// the browser has both accepted the request and reported that browsing began;
// fails when the browser refuses or reports that browsing failed to begin.
// Each port of a resolved instance goes through check before the instance
// is listed at it (proxy/HostInfoCheck.h has the program's check).
QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check);
