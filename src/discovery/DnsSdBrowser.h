// SPDX-License-Identifier: MIT

#pragma once

#include "InstanceRecords.h"
#include "ServiceChoice.h"

#include <QFuture>
#include <QObject>
#include <QString>

// The system's DNS-SD browser. Every report names the browse it belongs to
// by the id the browse was requested with. An instance is reported with its
// records, resolved: nobody asks the browser for them again.
class DnsSdBrowser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks the browser to browse serviceType under browseId. The future
    // completes once the browser has accepted the request, and fails when the
    // browser refuses it; browsingBegun or browsingFailed follow as reports.
    virtual QFuture<void> browse(const QString &browseId, const QString &serviceType) = 0;

    // What a browse tells the browser of its state, so that it asks the
    // network only when that helps. A backend may ignore any of them. None
    // of them reports anything before it returns: what they change is
    // reported later, from the event loop.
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
    // The browse serves the instance (by its name as reported) and watches
    // its port itself: its records are kept past their TTL while served; a
    // goodbye still ends them.
    virtual void setServed(const QString &browseId, const DnsName &instance, bool served)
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
    virtual void setRejected(const QString &browseId, const DnsName &instance, bool rejected)
    {
        Q_UNUSED(browseId);
        Q_UNUSED(instance);
        Q_UNUSED(rejected);
    }

signals:
    void browsingBegun(const QString &browseId);
    void browsingFailed(const QString &browseId, const QString &cause, const QString &message);
    // The instance is present with these records, its service records
    // among them; reported again each time they change. A service that
    // restarts on a new port under the same name has two ports for a while.
    void instanceFound(const QString &browseId, const InstanceRecords &instance);
    // The instance went: its records are gone.
    void instanceLost(const QString &browseId, const InstanceRecords &instance);
};
