// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

#include <zlib.h>

// Inflates a gzip body piece by piece as it arrives, in steps of bounded
// output, so a small body that inflates to a huge one is never inflated in
// one go. Several gzip members in a row are one body, as gzip itself treats
// them.
class GzipDecoder
{
public:
    // Takes one inflated piece; false stops the inflating.
    using Sink = std::function<bool(QByteArrayView inflated)>;

    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder &) = delete;
    GzipDecoder &operator=(const GzipDecoder &) = delete;

    // Inflates from compressed until it is used up or about budget bytes have
    // come out, each piece handed to sink. Returns how many compressed bytes
    // were used, -1 once the data is corrupt or sink said stop. Output that
    // is still held back (hasPendingOutput) comes with the next call, which
    // may pass no bytes at all.
    qsizetype inflateSome(QByteArrayView compressed, qsizetype budget, const Sink &sink);
    bool hasPendingOutput() const { return m_outputPending; }

    // Appends all that the piece inflates to; false once the data is corrupt.
    bool feed(QByteArrayView compressed, QByteArray &inflated);
    // False, with an error, when the data stops inside a member.
    bool finish();

    const QString &error() const { return m_error; }

private:
    bool fail(const QString &error);

    z_stream m_stream{};
    bool m_initialised = false;
    bool m_sawInput = false;
    bool m_atMemberEnd = false;
    bool m_outputPending = false;
    QString m_error;
};
