// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayList>
#include <QString>

// A QR code drawn in a terminal, one line per two module rows in Unicode half
// blocks, read back as a phone camera would: drawn as a picture and decoded
// by zbarimg. The text it holds, or why it could not be read, in brackets.
QString readTerminalQrCode(const QByteArrayList &lines);

// The width of a drawn line in characters, its colour escapes left out.
qsizetype terminalWidth(const QByteArray &line);
