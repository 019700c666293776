// SPDX-License-Identifier: MIT

#pragma once

#include "DnsSdBrowser.h"
#include "FoundService.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class ServiceBrowse;
using ServiceBrowsePtr = std::shared_ptr<ServiceBrowse>;

// One running DNS-SD browse and its live list of present instances, in the
// order in which they were added. A browse is never stopped; it lives as long
// as someone holds it.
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
    explicit ServiceBrowse(QString id);

    QString m_id;
    QList<FoundService> m_found;
};

// Starts a browse for serviceType on browser. Completes with the browse once
// the browser has both accepted the request and reported that browsing began;
// fails when the browser refuses or reports that browsing failed to begin.
QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType);
