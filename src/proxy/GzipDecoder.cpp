// SPDX-License-Identifier: MIT

#include "GzipDecoder.h"

#include <array>

GzipDecoder::GzipDecoder()
{
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    m_initialised = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
    if (!m_initialised)
        m_error = QStringLiteral("Cannot start gzip decoding");
}

GzipDecoder::~GzipDecoder()
{
    if (m_initialised)
        inflateEnd(&m_stream);
}

bool GzipDecoder::fail(const QString &error)
{
    if (m_error.isEmpty())
        m_error = error;
    return false;
}

bool GzipDecoder::feed(QByteArrayView compressed, QByteArray &inflated)
{
    if (!m_error.isEmpty())
        return false;
    if (compressed.isEmpty())
        return true;
    m_sawInput = true;

    // zlib takes a non-const pointer but does not write through next_in.
    m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    m_stream.avail_in = static_cast<uInt>(compressed.size());
    std::array<char, 16 * 1024> out;
    while (m_stream.avail_in > 0) {
        if (m_atMemberEnd) {
            inflateReset(&m_stream);
            m_atMemberEnd = false;
        }
        m_stream.next_out = reinterpret_cast<Bytef *>(out.data());
        m_stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&m_stream, Z_NO_FLUSH);
        inflated.append(out.data(), qsizetype(out.size() - m_stream.avail_out));
        if (status == Z_STREAM_END) {
            m_atMemberEnd = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return fail(QStringLiteral("Corrupt gzip body: %1")
                            .arg(QString::fromLatin1(m_stream.msg ? m_stream.msg : "bad data")));
        } else if (status == Z_BUF_ERROR && m_stream.avail_out != 0) {
            break; // all input taken, more is needed
        }
    }
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    return true;
}

bool GzipDecoder::finish()
{
    if (!m_error.isEmpty())
        return false;
    // An empty body stays empty: there is nothing to inflate.
    if (m_sawInput && !m_atMemberEnd)
        return fail(QStringLiteral("Corrupt gzip body: it ends too early"));
    return true;
}
