// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <zlib.h>

// Inflates a gzip body piece by piece as it arrives. Several gzip members in a
// row are one body, as gzip itself treats them.
class GzipDecoder
{
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder &) = delete;
    GzipDecoder &operator=(const GzipDecoder &) = delete;

    // Appends what the piece inflates to; false once the data is corrupt.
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
    QString m_error;
};
