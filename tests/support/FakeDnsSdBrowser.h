// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/DnsSdBrowser.h"

#include <QList>
#include <QPromise>
#include <QStringList>

#include <functional>
#include <memory>

// A browser whose answers the test gives by hand, in any order it needs.
class FakeDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    struct BrowseRequest
    {
        QString browseId;
        QString serviceType;
        std::shared_ptr<QPromise<void>> accepted;
    };

    using DnsSdBrowser::DnsSdBrowser;

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;

    void setSearching(const QString &browseId, bool searching) override;
    void lookAgain(const QString &browseId) override;
    void setServed(const QString &browseId, const DnsName &instance, bool served) override;
    void browseEnded(const QString &browseId) override;
    void setRejected(const QString &browseId, const DnsName &instance, bool rejected) override;

    QList<BrowseRequest> browseRequests;
    // What the browses told the browser, in order: "searching", "not
    // searching", "look again", "serving NAME", "not serving NAME",
    // "rejected NAME", "not rejected NAME", "ended".
    QStringList told;
    // The names the browses said they serve, as handed over.
    QList<DnsName> servedNames;
    // Called with each line as it is told, inside the call: a test makes
    // the browser report from there, as a careless browser would.
    std::function<void(const QString &line)> onTold;

    // Accepts the request and reports at once that browsing began.
    bool autoBegin = false;

    // Helpers for the common orderings.
    void accept(int request);
    void refuse(int request, const QString &message);
    void begin(int request);
    QString lastBrowseId() const
    {
        return browseRequests.isEmpty() ? QString() : browseRequests.last().browseId;
    }

private:
    void tell(const QString &line);
};

// An instance of "_oscjson._tcp" as a browser reports it, named name, its
// service records at ports (the newest last).
InstanceRecords fakeRecords(const QString &name, const QList<quint16> &ports = {});
// What a browser reports for an instance that a browse lists as listed.
InstanceRecords fakeRecords(const FoundService &listed);
// The same instance as a browse lists it, at port.
FoundService fakeInstance(const QString &name, std::optional<quint16> port = std::nullopt);
