// SPDX-License-Identifier: MIT

#include "ThemeTransition.h"

#include <QApplication>
#include <QEasingCurve>
#include <QVariantAnimation>

namespace {
int between(int from, int to, qreal progress)
{
    return qRound(from + (to - from) * progress);
}

QColor blendColor(const QColor &from, const QColor &to, qreal progress)
{
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor(between(a.red(), b.red(), progress), between(a.green(), b.green(), progress),
                  between(a.blue(), b.blue(), progress), between(a.alpha(), b.alpha(), progress));
}

bool sameColors(const QPalette &a, const QPalette &b)
{
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = QPalette::ColorGroup(group);
            const auto r = QPalette::ColorRole(role);
            if (a.color(g, r) != b.color(g, r))
                return false;
        }
    }
    return true;
}
} // namespace

ThemeTransition::ThemeTransition(QObject *parent)
    : QObject(parent)
    , m_animation(new QVariantAnimation(this))
    , m_from(QApplication::palette())
    , m_to(m_from)
    , m_shown(m_from)
{
    m_animation->setDuration(durationMs);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal progress = value.toReal();
        show(progress >= 1.0 ? m_to : blend(m_from, m_to, progress));
    });
}

void ThemeTransition::jumpTo(const QPalette &palette)
{
    m_animation->stop();
    m_from = palette;
    m_to = palette;
    show(palette);
}

void ThemeTransition::passTo(const QPalette &target)
{
    if (sameColors(target, m_to))
        return;
    // A change during a passage starts from the colours on screen, so
    // nothing jumps.
    m_animation->stop();
    m_from = m_shown;
    m_to = target;
    m_animation->start();
}

QPalette ThemeTransition::blend(const QPalette &from, const QPalette &to, qreal progress)
{
    QPalette result = to;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = QPalette::ColorGroup(group);
            const auto r = QPalette::ColorRole(role);
            result.setColor(g, r, blendColor(from.color(g, r), to.color(g, r), progress));
        }
    }
    return result;
}

void ThemeTransition::show(const QPalette &palette)
{
    m_shown = palette;
    QApplication::setPalette(palette);
    emit applied();
}
