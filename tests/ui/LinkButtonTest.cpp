// SPDX-License-Identifier: MIT

// The link is painted in the page's text colour of the theme in force, also
// after the theme changed while it was on screen.

#include "ui/LinkButton.h"
#include "ui/MyApp.h"

#include <QApplication>
#include <QImage>
#include <QTest>

class LinkButtonTest : public QObject
{
    Q_OBJECT

private slots:
    void textFollowsTheThemeInForce();
};

namespace {
// Pixels of the grabbed link within a small distance of colour.
int pixelsNear(const QImage &image, const QColor &colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) + qAbs(pixel.green() - colour.green()) +
                    qAbs(pixel.blue() - colour.blue()) <
                30)
                ++count;
        }
    }
    return count;
}
} // namespace

void LinkButtonTest::textFollowsTheThemeInForce()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(MyApp::lightPalette());
    QWidget page;
    auto *link = new LinkButton(QStringLiteral("http://192.168.1.20:9000"), &page);
    page.resize(300, 60);
    link->move(10, 10);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    const QColor lightText = MyApp::lightPalette().color(QPalette::WindowText);
    const QColor darkText = MyApp::darkPalette().color(QPalette::WindowText);
    QVERIFY(pixelsNear(link->grab().toImage(), lightText) > 0);

    QApplication::setPalette(MyApp::darkPalette());
    QCoreApplication::processEvents();
    const QImage dark = link->grab().toImage();
    QVERIFY(pixelsNear(dark, darkText) > 0);
    QCOMPARE(pixelsNear(dark, lightText), 0);
}

QTEST_MAIN(LinkButtonTest)
#include "LinkButtonTest.moc"
