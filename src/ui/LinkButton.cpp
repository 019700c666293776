// SPDX-License-Identifier: MIT

#include "LinkButton.h"

#include <QKeyEvent>
#include <QPainter>

namespace {
constexpr int horizontalPadding = 6;
constexpr int verticalPadding = 3;
constexpr qreal cornerRadius = 4;
} // namespace

LinkButton::LinkButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setFlat(true);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover); // repaint on enter and leave
    setAccessibleName(text);
}

QSize LinkButton::sizeHint() const
{
    const QSize textSize = fontMetrics().size(Qt::TextSingleLine, text());
    return textSize + QSize(2 * horizontalPadding, 2 * verticalPadding);
}

void LinkButton::keyPressEvent(QKeyEvent *event)
{
    if (!event->isAutoRepeat() &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        animateClick();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// Painted from the current palette at every paint, so a change of theme,
// also one in progress, shows at once.
void LinkButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &colours = palette();
    if (isDown())
        painter.setBrush(colours.mid());
    else if (underMouse())
        painter.setBrush(colours.midlight());
    else
        painter.setBrush(Qt::NoBrush);
    painter.setPen(hasFocus() ? QPen(colours.highlight(), 1) : QPen(Qt::NoPen));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius,
                            cornerRadius);
    painter.setPen(colours.color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}
