// SPDX-License-Identifier: MIT

#include "QrCode.h"

#include <qrencode.h>

#include <memory>

QrCode::QrCode(int size, QVector<bool> modules)
    : m_size(size)
    , m_modules(std::move(modules))
{
}

std::optional<QrCode> QrCode::encode(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // 8-bit mode keeps every byte as it is; the URL's case matters in its path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()),
                          reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;
    const int size = code->width;
    QVector<bool> modules(qsizetype(size) * size);
    for (qsizetype i = 0; i < modules.size(); ++i)
        modules[i] = (code->data[i] & 1) != 0; // the lowest bit is the module's colour
    return QrCode(size, std::move(modules));
}

QString QrCode::toTerminalText() const
{
    const int full = m_size + 2 * quietZone;
    const auto darkAt = [&](int x, int y) {
        x -= quietZone;
        y -= quietZone;
        return x >= 0 && y >= 0 && x < m_size && y < m_size && dark(x, y);
    };
    // Black on white, set explicitly: a reader needs dark modules on light,
    // and a terminal's default background is often dark.
    const QString start = QStringLiteral("\x1b[30;47m");
    const QString end = QStringLiteral("\x1b[0m");
    QString out;
    for (int y = 0; y < full; y += 2) {
        out += start;
        for (int x = 0; x < full; ++x) {
            const bool top = darkAt(x, y);
            const bool bottom = y + 1 < full && darkAt(x, y + 1);
            if (top && bottom)
                out += QChar(0x2588); // full block
            else if (top)
                out += QChar(0x2580); // upper half
            else if (bottom)
                out += QChar(0x2584); // lower half
            else
                out += QLatin1Char(' ');
        }
        out += end + QLatin1Char('\n');
    }
    return out;
}
