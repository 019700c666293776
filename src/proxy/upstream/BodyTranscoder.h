// SPDX-License-Identifier: MIT

#pragma once

#include "proxy/upstream/BodyDecoding.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Turns a reply body, piece by piece as it arrives, into the UTF-8 bytes of
// its text. UTF-8 and US-ASCII are checked and kept as they are (a leading
// byte-order mark dropped); only Latin-1 is transcoded. The text may not grow
// past a limit, so a body of any size costs a bounded amount of memory.
class BodyTranscoder
{
public:
    BodyTranscoder(Charset charset, qsizetype maxBytes);

    // Room for a body of the announced length, up to the limit.
    void expect(qsizetype bytes);
    // False, with an error, once the body is invalid or too large.
    bool feed(QByteArrayView piece);
    // False, with an error, when the body stops inside a UTF-8 sequence.
    bool finish();

    const QString &error() const { return m_error; }
    // The text's UTF-8 bytes, once finish() has succeeded.
    QByteArray takeText();

private:
    bool fail(const QString &error);
    bool checkUtf8();

    Charset m_charset;
    qsizetype m_maxBytes;
    QByteArray m_text;
    qsizetype m_checked = 0;   // bytes of m_text known to be whole, valid sequences
    qsizetype m_textStart = 0; // 3 once a byte-order mark has been seen
    QString m_error;
};
