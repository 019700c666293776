// SPDX-License-Identifier: MIT

#include "AwaitedResultPanel.h"

#include <QVBoxLayout>

AwaitedResultPanel::AwaitedResultPanel(QWidget *parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
}

QObject *AwaitedResultPanel::restartAwaiting()
{
    // The old context goes with its watcher, so the old operation's
    // completion never reaches this panel. Later, not at once: this may run
    // inside that very watcher's report.
    if (m_awaiting)
        m_awaiting->deleteLater();
    m_awaiting = new QObject(this);
    return m_awaiting;
}

void AwaitedResultPanel::redraw()
{
    if (!m_draw)
        return;
    delete m_content;
    m_content = m_draw();
    if (m_content) {
        m_layout->addWidget(m_content);
        m_content->show();
    }
}
