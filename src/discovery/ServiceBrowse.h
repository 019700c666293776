// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"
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
// and its port has passed the browse's local-service check. A browse is never
// stopped; it lives as long as someone holds it.
class ServiceBrowse : public QObject
{
    Q_OBJECT
public:
    const QString &id() const { return m_id; }
    // A copy: later finds and losses do not change it.
    QList<FoundService> foundServices() const { return m_found; }

signals:
    void foundChanged();

private:
    friend class BrowseStart;
    ServiceBrowse(QString id, LocalServiceCheck check);

    QString m_id;
    LocalServiceCheck m_check;
    QList<FoundService> m_found;
    // Resolved instances whose check is still out.
    QList<FoundService> m_checking;
};

// Starts a browse for serviceType on browser. Completes with the browse once
// the browser has both accepted the request and reported that browsing began;
// fails when the browser refuses or reports that browsing failed to begin.
// Each resolved instance goes through check before it is added; the first
// form checks with GET /?HOST_INFO on 127.0.0.1.
QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType);
QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check);
