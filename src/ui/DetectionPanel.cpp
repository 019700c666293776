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
        detectionView(startState, started ? (*browse)->servedService() : std::nullopt);
    if (started)
        follow(*browse);

    auto *text = new QLabel(view.text);
    text->setObjectName(QStringLiteral("detectionText"));
    // The instance name comes from the network: shown as announced, never as markup.
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignHCenter);
    m_line = text;
    m_showsService = view.showsService;
    if (!view.showsService)
        return text;

    auto *stack = new QWidget;
    auto *layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    if (QWidget *under = m_underService ? m_underService(*browse) : nullptr)
        layout->addWidget(under, 0, Qt::AlignHCenter);
    return stack;
}

// A game restart moves the service to another port, or takes it away and
// announces it again: the line follows every change of the browse until the
// panel awaits another start (the connection goes with the awaiting context).
void DetectionPanel::follow(const ServiceBrowsePtr &browse)
{
    QObject *awaiting = awaitingContext();
    if (m_followed == awaiting)
        return;
    m_followed = awaiting;
    const ServiceBrowse *watched = browse.get();
    connect(watched, &ServiceBrowse::foundChanged, awaiting, [this, awaiting, watched] {
        if (awaiting == awaitingContext())
            onFoundChanged(*watched);
    });
}

void DetectionPanel::onFoundChanged(const ServiceBrowse &browse)
{
    const DetectionView view = detectionView(BrowseStartState::Completed, browse.servedService());
    if (view.showsService && m_showsService && m_line) {
        // Still a service for the same browse: the address panel under it,
        // and a chooser list the user may have open, stay as they are.
        m_line->setText(view.text);
        return;
    }
    if (view.showsService != m_showsService)
        redraw();
}
