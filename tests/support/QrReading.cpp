// SPDX-License-Identifier: MIT

#include "QrReading.h"

#include "support/CommandRun.h"

#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Reads QR codes back, from a picture or from terminal lines. Terminal lines lose their colour
// escapes, become black and white pixels and then go the same way as any picture: saved as a PNG
// and handed to zbarimg. Failures come back as text in brackets, so a comparison shows the reason.
QString withoutEscapes(const QByteArray &line)
{
    static const QRegularExpression escape(QStringLiteral("\x1b\\[[0-9;]*m"));
    return QString::fromUtf8(line).remove(escape);
}

} // namespace

qsizetype terminalWidth(const QByteArray &line)
{
    return withoutEscapes(line).size();
}

QString readTerminalQrCode(const QByteArrayList &lines)
{
    if (lines.isEmpty())
        return QStringLiteral("(no lines)");
    // Four pixels to a module: a character is one module wide, two high.
    constexpr int scale = 4;
    // The first line sets the width; a line of another length is reported below, which also keeps
    // text[x] within range.
    const int width = int(terminalWidth(lines.first()));
    QImage image(width * scale, int(lines.size()) * 2 * scale, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int row = 0; row < lines.size(); ++row) {
        const QString text = withoutEscapes(lines[row]);
        if (text.size() != width)
            return QStringLiteral("(line %1 is %2 wide, not %3)")
                .arg(row)
                .arg(text.size())
                .arg(width);
        for (int x = 0; x < width; ++x) {
            const QChar c = text[x];
            // The full block U+2588 darkens both modules, U+2580 the upper and U+2584 the lower; a
            // space leaves both white.
            const bool top = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
            if (!top && !bottom && c != QLatin1Char(' '))
                return QStringLiteral("(unexpected character U+%1)").arg(c.unicode(), 4, 16);
            // The character at column 2 of row 1 covers x 8 to 11 and y 8 to 15, its upper module
            // ending at y 11.
            for (int dy = 0; dy < 2 * scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    if (dy < scale ? top : bottom)
                        image.setPixel(x * scale + dx, row * 2 * scale + dy, 0);
        }
    }
    return readQrCode(image);
}

QString readQrCode(const QImage &image)
{
    // Has to live until zbarimg has run, as its destructor deletes the picture.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("code.png"));
    if (!image.save(file))
        return QStringLiteral("(the picture could not be saved)");
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty())
        return QStringLiteral("(zbarimg is not installed)");
    const QStringList command{zbar, QStringLiteral("--raw"), QStringLiteral("-q"), file};
    const CommandResult run = runCommand(command);
    if (!run.succeeded())
        return QLatin1Char('(') + run.describe(command) + QLatin1Char(')');
    // zbarimg ends its output with a newline, which is no part of the code.
    return QString::fromUtf8(run.output).trimmed();
}
