// SPDX-License-Identifier: MIT

#include "PostedEvents.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
class EventCounter : public QObject
{
public:
    int delivered = 0;

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        ++delivered;
        return false;
    }
};
} // namespace

void drainPostedEvents()
{
    // Events posted during a round of delivery wait for the next round.
    EventCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    do {
        counter.delivered = 0;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (counter.delivered > 0);
    QCoreApplication::instance()->removeEventFilter(&counter);
}
