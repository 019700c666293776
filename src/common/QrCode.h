// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

// The modules of one QR code, made by libqrencode: a square of dark and
// light modules, without the quiet zone (quietZone says how wide it must be).
class QrCode
{
public:
    // The light margin that readers need around the symbol, in modules.
    static constexpr int quietZone = 4;

    // Encodes text as UTF-8 bytes at error-correction level M; none when the
    // text does not fit in a QR code.
    static std::optional<QrCode> encode(const QString &text);

    int size() const { return m_size; }
    bool dark(int x, int y) const { return m_modules[y * m_size + x]; }

    // The code with its quiet zone in Unicode half blocks, two module rows to
    // a line and one column to a character, dark modules drawn dark on a
    // light background whatever the terminal's own colours are.
    QString toTerminalText() const;

private:
    QrCode(int size, QVector<bool> modules);

    int m_size = 0;
    QVector<bool> m_modules; // row by row
};
