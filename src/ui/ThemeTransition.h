// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QPalette>

class QVariantAnimation;

// Recolours the whole application. A change of theme passes from the colours
// shown to the new palette over 200 ms at a constant rate; every colour role
// of every group moves with it.
class ThemeTransition : public QObject
{
    Q_OBJECT
public:
    static constexpr int durationMs = 200;

    explicit ThemeTransition(QObject *parent = nullptr);

    // Shows palette at once, ending any passage under way.
    void jumpTo(const QPalette &palette);
    // Passes from the colours shown now to target. Nothing happens when
    // target is where the application is or is going already.
    void passTo(const QPalette &target);

    const QPalette &target() const { return m_to; }
    QVariantAnimation *animation() const { return m_animation; }

    // Each colour of from moved by progress (0 to 1) of the way to to.
    static QPalette blend(const QPalette &from, const QPalette &to, qreal progress);

signals:
    void applied();

private:
    void show(const QPalette &palette);

    QVariantAnimation *m_animation;
    QPalette m_from;
    QPalette m_to;
    QPalette m_shown;
};
