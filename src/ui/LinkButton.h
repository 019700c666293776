// SPDX-License-Identifier: MIT

#pragma once

#include <QPushButton>

// A clickable text in the page's normal text style: no link colour, no
// underline, but hover and press feedback, the pointing hand, keyboard focus,
// and activation by Space, Enter or Return.
class LinkButton : public QPushButton
{
    Q_OBJECT
public:
    explicit LinkButton(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
