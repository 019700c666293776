// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayList>
#include <QString>

class QImage;

// What a QR reader (zbarimg) reads in image, as a phone camera would; or why
// it read nothing, in brackets.
QString readQrCode(const QImage &image);

// A QR code drawn in a terminal, one line per two module rows in Unicode half
// blocks, read back by drawing it as a picture for readQrCode.
QString readTerminalQrCode(const QByteArrayList &lines);

// The width of a drawn line in characters, its colour escapes left out.
qsizetype terminalWidth(const QByteArray &line);
