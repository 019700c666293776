// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"
#include "ServiceChoice.h"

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

    // What a browse tells the browser of its state, so that it asks the
    // network only when that helps. A backend may ignore any of them.
    //
    // The browse lacks the instance it wants (at its start it does): the
    // browser looks about once a second while this holds.
    virtual void setSearching(const QString &browseId, bool searching)
    {
        Q_UNUSED(browseId);
        Q_UNUSED(searching);
    }
    // Something says an instance in use has gone: the browser looks now.
    virtual void lookAgain(const QString &browseId) { Q_UNUSED(browseId); }
    // The browse serves the instance and watches its port itself: its
    // records are kept past their TTL while served; a goodbye still ends
    // them.
    virtual void setServed(const QString &browseId, const FoundService &instance, bool served)
    {
        Q_UNUSED(browseId);
        Q_UNUSED(instance);
        Q_UNUSED(served);
    }
    // Nobody reads the browse any more.
    virtual void browseEnded(const QString &browseId) { Q_UNUSED(browseId); }
    // The instances the browse wants most: a browser that can follow only
    // so many keeps these over the others.
    virtual void setWanted(const QString &browseId, const ServiceChoice &choice)
    {
        Q_UNUSED(browseId);
        Q_UNUSED(choice);
    }
    // The instance failed the browse's check (or passed it again): a browser
    // that can follow only so many gives these up first.
    virtual void setRejected(const QString &browseId, const FoundService &instance, bool rejected)
    {
        Q_UNUSED(browseId);
        Q_UNUSED(instance);
        Q_UNUSED(rejected);
    }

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
};
