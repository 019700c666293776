// SPDX-License-Identifier: MIT

#pragma once

#include "AwaitedResultPanel.h"
#include "discovery/ServiceBrowse.h"

#include <functional>

// Tells whether the OSCQuery service was found by the awaited browse start,
// and puts the content made for that browse under the detected service.
class DetectionPanel : public AwaitedResultPanel
{
    Q_OBJECT
public:
    using ContentFactory = std::function<QWidget *(const ServiceBrowsePtr &browse)>;

    explicit DetectionPanel(ContentFactory underService, QWidget *parent = nullptr);

    void showStart(QFuture<ServiceBrowsePtr> start);

private:
    QWidget *draw(AwaitState state, const std::optional<ServiceBrowsePtr> &browse);
    void watchForFirstFind(const ServiceBrowsePtr &browse);

    ContentFactory m_underService;
    QMetaObject::Connection m_firstFind;
};
