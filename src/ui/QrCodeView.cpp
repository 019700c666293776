// SPDX-License-Identifier: MIT

#include "QrCodeView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QtMath>

namespace {
// Fixed, not from the palette: readers expect dark on light, also in a dark theme.
const QColor darkModule(0, 0, 0);
const QColor lightModule(255, 255, 255);

// Tells assistive technology that the view is a picture, not an empty pane.
QAccessibleInterface *accessibleQrCode(const QString &className, QObject *object)
{
    if (className != QLatin1String("QrCodeView") || !object || !object->isWidgetType())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
}
} // namespace

QrCodeView::QrCodeView(const QString &text, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_code(QrCode::encode(text))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleQrCode);
        return true;
    }();
    (void)factoryInstalled;
    setAccessibleName(QStringLiteral("QR code of ") + text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int QrCodeView::modulePixels(qreal scale)
{
    // Rounded down, so that a module is never larger than at scale 1; the
    // small allowance keeps 1.25 * 4 at 5, not 4.
    return qMax(modulePixelsAtScale1, int(std::floor(modulePixelsAtScale1 * scale + 1e-6)));
}

QSize QrCodeView::sizeHint() const
{
    if (!m_code)
        return {0, 0};
    const qreal scale = devicePixelRatioF();
    m_hintScale = scale;
    const int side = (m_code->size() + 2 * QrCode::quietZone) * modulePixels(scale);
    // A device pixel more on each side, for moving the code onto whole
    // device pixels.
    const int logical = qCeil((side + 2) / scale);
    return {logical, logical};
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(rect(), lightModule);
    if (!m_code)
        return;

    // Drawn in device pixels: the painter's transform says how logical
    // pixels fall on the screen (or on whatever is being painted on).
    const QTransform toDevice = painter.deviceTransform();
    const qreal scale = toDevice.m11();
    if (!qFuzzyCompare(scale, m_hintScale))
        updateGeometry(); // moved to a screen of another scale
    const int module = modulePixels(scale);
    const int modules = m_code->size() + 2 * QrCode::quietZone;
    const int side = modules * module;
    const QRectF area = toDevice.mapRect(QRectF(rect()));
    const int left = qRound(area.center().x() - side / 2.0);
    const int top = qRound(area.center().y() - side / 2.0);
    const QTransform toLogical = toDevice.inverted();
    const auto fillDevice = [&](int x, int y, int width, int height, const QColor &colour) {
        painter.fillRect(toLogical.mapRect(QRectF(x, y, width, height)), colour);
    };

    fillDevice(left, top, side, side, lightModule);
    const int origin = QrCode::quietZone * module;
    for (int y = 0; y < m_code->size(); ++y) {
        for (int x = 0; x < m_code->size();) {
            if (!m_code->dark(x, y)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < m_code->size() && m_code->dark(x, y))
                ++x;
            fillDevice(left + origin + start * module, top + origin + y * module,
                       (x - start) * module, module, darkModule);
        }
    }
}
