// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/DnsSdBrowser.h"

#include <QList>
#include <QPromise>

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
    struct ResolveRequest
    {
        QString browseId;
        FoundService instance;
        std::shared_ptr<QPromise<FoundService>> answer;
    };

    using DnsSdBrowser::DnsSdBrowser;

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    QFuture<FoundService> resolve(const QString &browseId, const FoundService &instance) override;

    void setSearching(const QString &browseId, bool searching) override;
    void lookAgain(const QString &browseId) override;
    void setServed(const QString &browseId, const FoundService &instance, bool served) override;
    void browseEnded(const QString &browseId) override;

    QList<BrowseRequest> browseRequests;
    // What the browses told the browser, in order: "searching", "not
    // searching", "look again", "serving NAME", "not serving NAME", "ended".
    QStringList told;
    QList<ResolveRequest> resolveRequests;

    // Accepts the request and reports at once that browsing began, and, when
    // autoResolvePort is set, answers every resolution with that port.
    bool autoBegin = false;
    std::optional<quint16> autoResolvePort;

    // Helpers for the common orderings.
    void accept(int request);
    void refuse(int request, const QString &message);
    void begin(int request);
    void answer(int resolveRequest, const FoundService &resolved);
    void failResolution(int resolveRequest);
    QString lastBrowseId() const
    {
        return browseRequests.isEmpty() ? QString() : browseRequests.last().browseId;
    }
};

FoundService fakeInstance(const QString &name, std::optional<quint16> port = std::nullopt);
