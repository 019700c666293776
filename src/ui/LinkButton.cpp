#include "LinkButton.h"

#include <QKeyEvent>

LinkButton::LinkButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setFlat(true);
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(text);
    // Palette roles keep the look right in both the light and the dark theme;
    // the transparent border keeps the size when the focus frame shows.
    setStyleSheet(
        QStringLiteral("LinkButton { color: palette(window-text); background: transparent;"
                       " border: 1px solid transparent; border-radius: 4px; padding: 2px 6px; }"
                       "LinkButton:hover { background: palette(midlight); }"
                       "LinkButton:pressed { background: palette(mid); }"
                       "LinkButton:focus { border-color: palette(highlight); }"));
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
