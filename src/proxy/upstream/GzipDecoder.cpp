// SPDX-License-Identifier: MIT

#include "proxy/upstream/GzipDecoder.h"

#include <array>
#include <limits>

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

qsizetype GzipDecoder::inflateSome(QByteArrayView compressed, qsizetype budget, const Sink &sink)
{
    if (!m_error.isEmpty())
        return -1;
    if (compressed.isEmpty() && !m_outputPending)
        return 0;
    if (!compressed.isEmpty())
        m_sawInput = true;

    // zlib takes a non-const pointer but does not write through next_in.
    m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    m_stream.avail_in = static_cast<uInt>(compressed.size());
    std::array<char, 16 * 1024> out;
    qsizetype produced = 0;
    while (produced < budget && (m_stream.avail_in > 0 || m_outputPending)) {
        if (m_atMemberEnd) {
            inflateReset(&m_stream);
            m_atMemberEnd = false;
        }
        m_stream.next_out = reinterpret_cast<Bytef *>(out.data());
        m_stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&m_stream, Z_NO_FLUSH);
        const qsizetype size = qsizetype(out.size() - m_stream.avail_out);
        produced += size;
        // A full buffer may leave output inside zlib, without input to show it.
        m_outputPending = m_stream.avail_out == 0;
        if (size > 0 && !sink(QByteArrayView(out.data(), size))) {
            fail(QStringLiteral("Inflating was stopped"));
            return -1;
        }
        if (status == Z_STREAM_END) {
            m_atMemberEnd = true;
            m_outputPending = false;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            fail(QStringLiteral("Corrupt gzip body: %1")
                     .arg(QString::fromLatin1(m_stream.msg ? m_stream.msg : "bad data")));
            return -1;
        } else if (status == Z_BUF_ERROR && m_stream.avail_out != 0) {
            break; // all input taken, more is needed
        }
    }
    const qsizetype used = compressed.size() - qsizetype(m_stream.avail_in);
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    return used;
}

bool GzipDecoder::feed(QByteArrayView compressed, QByteArray &inflated)
{
    const auto append = [&inflated](QByteArrayView piece) {
        inflated.append(piece);
        return true;
    };
    const qsizetype unlimited = std::numeric_limits<qsizetype>::max();
    if (inflateSome(compressed, unlimited, append) != compressed.size())
        return false;
    while (m_outputPending) {
        if (inflateSome({}, unlimited, append) < 0)
            return false;
    }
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
