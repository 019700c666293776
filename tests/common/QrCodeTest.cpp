// SPDX-License-Identifier: MIT

#include "common/QrCode.h"

#include "support/QrReading.h"

#include <QImage>
#include <QTest>

// Whatever a QR code is made of, a phone reads it back: each code is drawn as
// a picture and decoded by zbar, a reader of its own.
class QrCodeTest : public QObject
{
    Q_OBJECT

private:
    // Four pixels a module, the quiet zone around it.
    static QImage picture(const QrCode &code)
    {
        // The quiet zone counts on both sides. With a zone of 4, a code of 21 modules would give
        // 29, a picture 116 pixels wide.
        const int modules = code.size() + 2 * QrCode::quietZone;
        QImage image(modules * 4, modules * 4, QImage::Format_Grayscale8);
        // White covers the quiet zone and the light modules, so the loops paint only the dark
        // ones.
        image.fill(Qt::white);
        // Each dark module becomes a block of 4 by 4 black pixels, shifted by the quiet zone: with
        // a zone of 4, module 0 starts at pixel 16.
        for (int y = 0; y < code.size(); ++y)
            for (int x = 0; x < code.size(); ++x)
                if (code.dark(x, y))
                    for (int dy = 0; dy < 4; ++dy)
                        for (int dx = 0; dx < 4; ++dx)
                            image.setPixel((x + QrCode::quietZone) * 4 + dx,
                                           (y + QrCode::quietZone) * 4 + dy, 0);
        return image;
    }

private slots:
    void decodesToItsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("IPv4 URL") << QStringLiteral("http://198.51.100.20:8765/");
        QTest::newRow("IPv6 URL") << QStringLiteral("http://[2001:db8::20]:9000");
        QTest::newRow("mixed case") << QStringLiteral("http://192.168.1.20:9000/?HOST_INFO");
    }

    void decodesToItsText()
    {
        QFETCH(QString, text);
        const std::optional<QrCode> code = QrCode::encode(text);
        QVERIFY(code);
        QCOMPARE(readQrCode(picture(*code)), text);
        QByteArrayList lines = code->toTerminalText().toUtf8().split('\n');
        // The newline at the end of the text leaves an empty piece after the split, which is not a
        // row of the code.
        lines.removeAll(QByteArray());
        QCOMPARE(readTerminalQrCode(lines), text);
    }

    void terminalTextKeepsTheQuietZone()
    {
        const std::optional<QrCode> code = QrCode::encode(QStringLiteral("http://10.0.0.1:80"));
        QVERIFY(code);
        QString plain = code->toTerminalText();
        // With the colour sequences gone, one character stands for one column, so lengths and
        // margins can be counted.
        plain.remove(QStringLiteral("\x1b[30;47m")).remove(QStringLiteral("\x1b[0m"));
        const QStringList lines = plain.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const int full = code->size() + 2 * QrCode::quietZone;
        // One line of text holds two rows of modules, and an odd last row still takes a line: 29
        // rows need 15 lines.
        QCOMPARE(lines.size(), (full + 1) / 2);
        for (const QString &line : lines) {
            QCOMPARE(line.size(), full);
            QVERIFY(line.startsWith(QString(QrCode::quietZone, QLatin1Char(' '))));
            QVERIFY(line.endsWith(QString(QrCode::quietZone, QLatin1Char(' '))));
        }
        QCOMPARE(lines.first(), QString(full, QLatin1Char(' ')));
        QCOMPARE(lines.last().trimmed(), QString());
    }

    // The largest QR code holds fewer than 3000 bytes, so 8000 letters fit in none and encode()
    // returns nothing.
    void tooLongATextHasNoCode() { QVERIFY(!QrCode::encode(QString(8000, QLatin1Char('a')))); }
};

QTEST_GUILESS_MAIN(QrCodeTest)
#include "QrCodeTest.moc"
