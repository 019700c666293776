// SPDX-License-Identifier: MIT

#include "ui/QrCodeView.h"
#include "support/QrReading.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

// The QR code as a camera sees it: painted at the scales screens have, it
// must be made of whole device pixels, dark on light with its quiet zone,
// and a real reader (zbarimg) must read the text back from it.
class QrCodeViewTest : public QObject
{
    Q_OBJECT
private slots:
    void paintsSharpReadableModules_data();
    void paintsSharpReadableModules();
    void staysDarkOnLightInADarkTheme();
};

namespace {
const QString url = QStringLiteral("http://198.51.100.1:9123");

} // namespace

void QrCodeViewTest::paintsSharpReadableModules_data()
{
    QTest::addColumn<qreal>("scale");
    QTest::addColumn<QPoint>("offset"); // where the view sits, in logical pixels
    QTest::addColumn<int>("module");    // device pixels per module
    QTest::newRow("scale 1") << 1.0 << QPoint(0, 0) << 4;
    QTest::newRow("scale 1.25, odd offset") << 1.25 << QPoint(3, 7) << 5;
    QTest::newRow("scale 1.5, odd offset") << 1.5 << QPoint(1, 1) << 6;
    QTest::newRow("scale 1.75") << 1.75 << QPoint(2, 5) << 7;
    QTest::newRow("scale 2") << 2.0 << QPoint(1, 0) << 8;
    QTest::newRow("scale 3") << 3.0 << QPoint(0, 1) << 12;
}

void QrCodeViewTest::paintsSharpReadableModules()
{
    QFETCH(qreal, scale);
    QFETCH(QPoint, offset);
    QFETCH(int, module);

    QrCodeView view(url);
    QVERIFY(view.code());
    const QrCode &code = *view.code();
    QCOMPARE(QrCodeView::modulePixels(scale), module);
    const int side = (code.size() + 2 * QrCode::quietZone) * module;

    // Painted on a grey page at the given scale, the way the backing store
    // of a scaled screen is painted.
    const QSize logical = QSize(side, side) / scale + QSize(2, 2) + QSize(offset.x(), offset.y());
    view.resize(logical - QSize(offset.x(), offset.y()));
    QImage page((QSizeF(logical) * scale).toSize() + QSize(2, 2), QImage::Format_RGB32);
    page.setDevicePixelRatio(scale);
    page.fill(QColor(128, 128, 128));
    view.render(&page, offset);
    page.setDevicePixelRatio(1);

    // The light square that holds the code, in device pixels.
    QRect square;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            if (page.pixel(x, y) == qRgb(255, 255, 255))
                square |= QRect(x, y, 1, 1);
        }
    }
    QVERIFY2(square.width() >= side && square.height() >= side,
             qPrintable(QStringLiteral("light area %1x%2, code needs %3")
                            .arg(square.width())
                            .arg(square.height())
                            .arg(side)));

    // Find the first dark pixel: the top-left module of the finder pattern,
    // a quiet zone of light modules away from the edge of the code.
    QPoint firstDark(-1, -1);
    for (int y = square.top(); y <= square.bottom() && firstDark.x() < 0; ++y) {
        for (int x = square.left(); x <= square.right(); ++x) {
            if (page.pixel(x, y) == qRgb(0, 0, 0)) {
                firstDark = QPoint(x, y);
                break;
            }
        }
    }
    QVERIFY(firstDark.x() >= 0);
    const QPoint origin = firstDark - QPoint(QrCode::quietZone, QrCode::quietZone) * module;
    QVERIFY2(square.contains(QRect(origin, QSize(side, side))),
             qPrintable(QStringLiteral("the quiet zone must be light all round: code at %1,%2, "
                                       "light from %3,%4 to %5,%6")
                            .arg(origin.x())
                            .arg(origin.y())
                            .arg(square.left())
                            .arg(square.top())
                            .arg(square.right())
                            .arg(square.bottom())));

    // Every device pixel of every module is the module's own colour: no
    // blend at any edge.
    for (int my = -QrCode::quietZone; my < code.size() + QrCode::quietZone; ++my) {
        for (int mx = -QrCode::quietZone; mx < code.size() + QrCode::quietZone; ++mx) {
            const bool dark =
                mx >= 0 && my >= 0 && mx < code.size() && my < code.size() && code.dark(mx, my);
            const QRgb expected = dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
            for (int dy = 0; dy < module; ++dy) {
                for (int dx = 0; dx < module; ++dx) {
                    const QPoint at = origin + QPoint((mx + QrCode::quietZone) * module + dx,
                                                      (my + QrCode::quietZone) * module + dy);
                    if (page.pixel(at) != expected)
                        QFAIL(qPrintable(QStringLiteral("module %1,%2 pixel %3,%4 is %5")
                                             .arg(mx)
                                             .arg(my)
                                             .arg(at.x())
                                             .arg(at.y())
                                             .arg(page.pixel(at), 8, 16)));
                }
            }
        }
    }
    QCOMPARE(readQrCode(page), url);
}

void QrCodeViewTest::staysDarkOnLightInADarkTheme()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    QrCodeView view(url);
    view.resize(view.sizeHint());
    const QImage image = view.grab().toImage();
    QApplication::setPalette(QPalette());

    QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(image.width() - 1, image.height() - 1), qRgb(255, 255, 255));
    QCOMPARE(readQrCode(image), url);
}

QTEST_MAIN(QrCodeViewTest)
#include "QrCodeViewTest.moc"
