// SPDX-License-Identifier: MIT

#pragma once

#include "common/Pending.h"

#include <QFuture>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

enum class AwaitState { Waiting, Completed };

// Shows what a rule makes of one pending operation: its waiting view at once,
// and its completed view (with the result, or none after a failure) when the
// operation finishes. Only the latest operation is awaited; a replaced one,
// or one whose panel is gone, draws nothing when it finishes.
class AwaitedResultPanel : public QWidget
{
    Q_OBJECT
public:
    template <typename T>
    using Rule = std::function<QWidget *(AwaitState, const std::optional<T> &)>;

    explicit AwaitedResultPanel(QWidget *parent = nullptr);

    template <typename T>
    void await(QFuture<T> operation, Rule<T> rule)
    {
        QObject *awaiting = restartAwaiting();
        auto result = std::make_shared<std::optional<T>>();
        auto state = std::make_shared<AwaitState>(AwaitState::Waiting);
        m_draw = [rule = std::move(rule), result, state] { return rule(*state, *result); };
        redraw();
        // The watcher reports through the event loop even for a finished
        // future, so the waiting view is always drawn first.
        whenFinished(operation, awaiting, [this, awaiting, result, state](QFuture<T> finished) {
            if (awaiting != m_awaiting)
                return;
            *result = outcomeOf(finished).value;
            *state = AwaitState::Completed;
            redraw();
        });
    }

    // Draws the panel again from the state it holds; nothing else is drawn.
    void redraw();

    QWidget *content() const { return m_content; }

protected:
    // Belongs to the current operation and goes when it is replaced: a
    // context for anything that must stop with it (check it is still current).
    QObject *awaitingContext() const { return m_awaiting; }

private:
    QObject *restartAwaiting();

    QVBoxLayout *m_layout;
    QObject *m_awaiting = nullptr;
    QWidget *m_content = nullptr;
    std::function<QWidget *()> m_draw;
};
