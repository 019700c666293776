// SPDX-License-Identifier: MIT

#include "DetectionPanel.h"

#include "discovery/DetectionView.h"

#include <QLabel>
#include <QVBoxLayout>

DetectionPanel::DetectionPanel(ContentFactory underService, QWidget *parent)
    : AwaitedResultPanel(parent)
    , m_underService(std::move(underService))
{
}

void DetectionPanel::showStart(QFuture<ServiceBrowsePtr> start)
{
    disconnect(m_firstFind);
    await<ServiceBrowsePtr>(start,
                            [this](AwaitState state, const std::optional<ServiceBrowsePtr> &b) {
                                return draw(state, b);
                            });
}

QWidget *DetectionPanel::draw(AwaitState state, const std::optional<ServiceBrowsePtr> &browse)
{
    const bool started = state == AwaitState::Completed && browse && *browse;
    const BrowseStartState startState =
        state == AwaitState::Waiting
            ? BrowseStartState::Pending
            : (started ? BrowseStartState::Completed : BrowseStartState::Failed);
    const DetectionView view =
        detectionView(startState, started ? (*browse)->foundServices() : QList<FoundService>());

    auto *text = new QLabel(view.text);
    text->setObjectName(QStringLiteral("detectionText"));
    // The instance name comes from the network: shown as announced, never as markup.
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignHCenter);
    if (!view.showsService) {
        if (started)
            watchForFirstFind(*browse);
        return text;
    }
    disconnect(m_firstFind);

    auto *stack = new QWidget;
    auto *layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    if (QWidget *under = m_underService ? m_underService(*browse) : nullptr)
        layout->addWidget(under, 0, Qt::AlignHCenter);
    return stack;
}

// Avahi usually finishes resolving just after browsing has begun, so a start
// that completes with an empty list would hide a service that is present.
// The panel draws once more when this browse adds its first instance; later
// finds and losses wait for the next layout.
void DetectionPanel::watchForFirstFind(const ServiceBrowsePtr &browse)
{
    disconnect(m_firstFind);
    QObject *awaiting = awaitingContext();
    ServiceBrowse *watched = browse.get();
    m_firstFind =
        connect(watched, &ServiceBrowse::foundChanged, awaiting, [this, awaiting, watched] {
            if (awaiting != awaitingContext() || watched->foundServices().isEmpty())
                return;
            disconnect(m_firstFind);
            redraw();
        });
}
