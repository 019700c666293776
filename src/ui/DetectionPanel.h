// SPDX-License-Identifier: MIT

#pragma once

#include "AwaitedResultPanel.h"
#include "discovery/ServiceBrowse.h"

#include <QPointer>

#include <functional>

class QLabel;

// Tells whether the OSCQuery service was found by the awaited browse start,
// and puts the content made for that browse under the detected service.
// Once the start has completed, the panel follows the browse: the line shows
// its first service as it is now, found, moved to another port, or gone.
class DetectionPanel : public AwaitedResultPanel
{
    Q_OBJECT
public:
    using ContentFactory = std::function<QWidget *(const ServiceBrowsePtr &browse)>;

    explicit DetectionPanel(ContentFactory underService, QWidget *parent = nullptr);

    void showStart(QFuture<ServiceBrowsePtr> start);

private:
    QWidget *draw(AwaitState state, const std::optional<ServiceBrowsePtr> &browse);
    void follow(const ServiceBrowsePtr &browse);
    void onFoundChanged(const ServiceBrowse &browse);

    ContentFactory m_underService;
    // The awaited start whose browse the panel follows, if any.
    QPointer<QObject> m_followed;
    QPointer<QLabel> m_line;
    bool m_showsService = false;
};
