// SPDX-License-Identifier: MIT

#pragma once

#include "common/QrCode.h"

#include <QString>
#include <QWidget>

#include <optional>

// A QR code of one text, dark modules on a light background whatever the
// theme, with the quiet zone around it. Every module is a square of whole
// device pixels, at least four on a side, so the code stays sharp at any
// scale of the screen. Its accessible name holds the text.
class QrCodeView : public QWidget
{
    Q_OBJECT
public:
    // The size of a module on a screen of scale 1, in pixels.
    static constexpr int modulePixelsAtScale1 = 4;

    explicit QrCodeView(const QString &text, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    // The code's modules; none when the text does not fit in a QR code.
    const std::optional<QrCode> &code() const { return m_code; }

    // Device pixels on the side of one module where a logical pixel spans
    // scale device pixels.
    static int modulePixels(qreal scale);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    std::optional<QrCode> m_code;
    mutable qreal m_hintScale = 0;
};
