// SPDX-License-Identifier: MIT

#include "common/QrCode.h"

#include "support/CommandRun.h"

#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Whatever a QR code is made of, a phone reads it back: each code is drawn as
// a picture and decoded by zbar, a reader of its own.
class QrCodeTest : public QObject
{
    Q_OBJECT

private:
    static QString decode(const QImage &image)
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("code.png"));
        if (!image.save(file))
            return QStringLiteral("(not saved)");
        const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        if (zbar.isEmpty())
            return QStringLiteral("(zbarimg is not installed)");
        const QStringList command{zbar, QStringLiteral("--raw"), QStringLiteral("-q"), file};
        const CommandResult run = runCommand(command);
        if (!run.succeeded())
            return run.describe(command);
        return QString::fromUtf8(run.output).trimmed();
    }

    // Four pixels a module, the quiet zone around it.
    static QImage picture(const QrCode &code)
    {
        const int modules = code.size() + 2 * QrCode::quietZone;
        QImage image(modules * 4, modules * 4, QImage::Format_Grayscale8);
        image.fill(Qt::white);
        for (int y = 0; y < code.size(); ++y)
            for (int x = 0; x < code.size(); ++x)
                if (code.dark(x, y))
                    for (int dy = 0; dy < 4; ++dy)
                        for (int dx = 0; dx < 4; ++dx)
                            image.setPixel((x + QrCode::quietZone) * 4 + dx,
                                           (y + QrCode::quietZone) * 4 + dy, 0);
        return image;
    }

    // The terminal form read back as modules: a half block is two modules.
    static QImage pictureOfTerminalText(const QString &text)
    {
        QString plain = text;
        plain.remove(QStringLiteral("\x1b[30;47m")).remove(QStringLiteral("\x1b[0m"));
        const QStringList lines = plain.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const int width = int(lines.first().size());
        QImage image(width * 4, int(lines.size()) * 8, QImage::Format_Grayscale8);
        image.fill(Qt::white);
        for (int row = 0; row < lines.size(); ++row)
            for (int x = 0; x < width; ++x) {
                const QChar c = lines[row][x];
                const bool top = c == QChar(0x2588) || c == QChar(0x2580);
                const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
                for (int dy = 0; dy < 8; ++dy)
                    for (int dx = 0; dx < 4; ++dx)
                        if (dy < 4 ? top : bottom)
                            image.setPixel(x * 4 + dx, row * 8 + dy, 0);
            }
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
        QCOMPARE(decode(picture(*code)), text);
        QCOMPARE(decode(pictureOfTerminalText(code->toTerminalText())), text);
    }

    void terminalTextKeepsTheQuietZone()
    {
        const std::optional<QrCode> code = QrCode::encode(QStringLiteral("http://10.0.0.1:80"));
        QVERIFY(code);
        QString plain = code->toTerminalText();
        plain.remove(QStringLiteral("\x1b[30;47m")).remove(QStringLiteral("\x1b[0m"));
        const QStringList lines = plain.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const int full = code->size() + 2 * QrCode::quietZone;
        QCOMPARE(lines.size(), (full + 1) / 2);
        for (const QString &line : lines) {
            QCOMPARE(line.size(), full);
            QVERIFY(line.startsWith(QString(QrCode::quietZone, QLatin1Char(' '))));
            QVERIFY(line.endsWith(QString(QrCode::quietZone, QLatin1Char(' '))));
        }
        QCOMPARE(lines.first(), QString(full, QLatin1Char(' ')));
        QCOMPARE(lines.last().trimmed(), QString());
    }

    void tooLongATextHasNoCode() { QVERIFY(!QrCode::encode(QString(8000, QLatin1Char('a')))); }
};

QTEST_GUILESS_MAIN(QrCodeTest)
#include "QrCodeTest.moc"
