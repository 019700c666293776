// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

// The system's DNS-SD browser, one backend per platform. Every report names
// the browse it belongs to by the id the browse was requested with.
class DnsSdBrowser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks the browser to browse serviceType under browseId. The future
    // completes once the browser has accepted the request, and fails when the
    // browser refuses it; browsingBegun or browsingFailed follow as reports.
    virtual QFuture<void> browse(const QString &browseId, const QString &serviceType) = 0;

    // Resolves one reported instance; the browser answers once.
    virtual QFuture<FoundService> resolve(const QString &browseId,
                                          const FoundService &instance) = 0;

signals:
    void browsingBegun(const QString &browseId);
    void browsingFailed(const QString &browseId, const QString &cause, const QString &message);
    void instanceFound(const QString &browseId, const FoundService &instance);
    void instanceLost(const QString &browseId, const FoundService &instance);
    // The ports the instance's service records name now, the newest last,
    // each time they change. A service that restarts on a new port under
    // the same name has two records for a while. A backend that cannot see
    // records never sends it, and the resolutions' ports are used.
    void portsChanged(const QString &browseId, const FoundService &instance,
                      const QList<quint16> &ports);
    // The system's DNS-SD service left the system or came back. A backend
    // makes its running browses anew when it is back, and reports found and
    // lost instances as the new browses see them.
    void daemonGone();
    void daemonBack();
};
