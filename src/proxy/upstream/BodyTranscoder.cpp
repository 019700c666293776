// SPDX-License-Identifier: MIT

#include "proxy/upstream/BodyTranscoder.h"

#include "proxy/upstream/Utf8Validation.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// The number of leading bytes below 0x80, eight at a time where it can.
qsizetype asciiPrefix(const unsigned char *bytes, qsizetype size)
{
    qsizetype at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        if (word & highBits)
            break;
    }
    while (at < size && bytes[at] < 0x80)
        ++at;
    return at;
}

enum : qsizetype { invalidSequence = -1, truncatedSequence = -2 };

// Length of the UTF-8 sequence at bytes[0]; invalidSequence for overlong
// forms, surrogates, values above U+10FFFF and stray or missing continuation
// bytes; truncatedSequence when the bytes end inside a sequence that may still
// turn out valid.
qsizetype sequenceLength(const unsigned char *bytes, qsizetype available)
{
    const unsigned char lead = bytes[0];
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return invalidSequence;
    }
    for (qsizetype i = 1; i < length; ++i) {
        if (i >= available)
            return truncatedSequence;
        const unsigned char next = bytes[i];
        if (i == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80)
            return invalidSequence;
    }
    return length;
}

// Where the whole sequences end: before a sequence that the last bytes
// begin and do not finish, or at size.
qsizetype wholeSequencesEnd(const unsigned char *bytes, qsizetype size)
{
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char byte = bytes[size - back];
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation: its lead is further back
        const qsizetype length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

} // namespace

BodyTranscoder::BodyTranscoder(Charset charset, qsizetype maxBytes)
    : m_charset(charset)
    , m_maxBytes(maxBytes)
{
}

void BodyTranscoder::expect(qsizetype bytes)
{
    m_text.reserve(qMin(bytes, m_maxBytes));
}

bool BodyTranscoder::fail(const QString &error)
{
    if (m_error.isEmpty())
        m_error = error;
    return false;
}

bool BodyTranscoder::feed(QByteArrayView piece)
{
    if (!m_error.isEmpty())
        return false;
    // An empty view may have no data pointer at all, which memcpy must not see.
    if (piece.isEmpty())
        return true;
    const auto *bytes = reinterpret_cast<const unsigned char *>(piece.data());
    if (m_charset == Charset::Latin1) {
        // Each byte above 0x7f becomes two; count them first so the text
        // grows once per piece.
        const qsizetype ascii = asciiPrefix(bytes, piece.size());
        qsizetype grown = piece.size();
        for (qsizetype i = ascii; i < piece.size(); ++i)
            grown += bytes[i] >> 7;
        if (m_text.size() + grown > m_maxBytes)
            return fail(QStringLiteral("Body larger than the limit of %1 bytes").arg(m_maxBytes));
        const qsizetype start = m_text.size();
        m_text.resize(start + grown);
        auto *out = reinterpret_cast<unsigned char *>(m_text.data()) + start;
        std::memcpy(out, bytes, size_t(ascii));
        out += ascii;
        for (qsizetype i = ascii; i < piece.size(); ++i) {
            const unsigned char byte = bytes[i];
            if (byte < 0x80) {
                *out++ = byte;
            } else {
                *out++ = 0xc0 | (byte >> 6);
                *out++ = 0x80 | (byte & 0x3f);
            }
        }
        return true;
    }
    if (m_text.size() + piece.size() > m_maxBytes)
        return fail(QStringLiteral("Body larger than the limit of %1 bytes").arg(m_maxBytes));
    m_text.append(piece);
    if (m_charset == Charset::UsAscii) {
        const qsizetype start = m_checked;
        const qsizetype ascii =
            asciiPrefix(reinterpret_cast<const unsigned char *>(m_text.constData()) + start,
                        m_text.size() - start);
        m_checked = start + ascii;
        if (m_checked < m_text.size())
            return fail(QStringLiteral("Body is not valid US-ASCII (at byte %1)").arg(m_checked));
        return true;
    }
    return checkUtf8();
}

bool BodyTranscoder::checkUtf8()
{
    if (m_checked == 0 && m_textStart == 0) {
        // The byte-order mark is known only once three bytes are here.
        if (m_text.size() < 3 && QByteArrayView("\xef\xbb\xbf").startsWith(m_text))
            return true;
        if (m_text.startsWith("\xef\xbb\xbf"))
            m_textStart = m_checked = 3;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(m_text.constData());
    const qsizetype size = m_text.size();
    qsizetype at = m_checked;
    // The whole check takes the usual text many bytes at a time; what it
    // refuses is read again here, sequence by sequence, for the verdict and
    // the place of the fault.
    const qsizetype whole = at + wholeSequencesEnd(bytes + at, size - at);
    if (isWhollyValidUtf8(QByteArrayView(bytes + at, whole - at))) {
        m_checked = whole;
        return true;
    }
    while (at < size) {
        at += asciiPrefix(bytes + at, size - at);
        if (at == size)
            break;
        const qsizetype length = sequenceLength(bytes + at, size - at);
        if (length == truncatedSequence)
            break; // the rest of the sequence is still to come
        if (length == invalidSequence) {
            return fail(
                QStringLiteral("Body is not valid UTF-8 (at byte %1)").arg(at - m_textStart));
        }
        at += length;
    }
    m_checked = at;
    return true;
}

bool BodyTranscoder::finish()
{
    if (!m_error.isEmpty())
        return false;
    if (m_charset == Charset::Utf8) {
        if (!checkUtf8())
            return false;
        if (m_checked < m_text.size()) {
            return fail(QStringLiteral("Body is not valid UTF-8 (at byte %1)")
                            .arg(m_checked - m_textStart));
        }
    }
    return true;
}

QByteArray BodyTranscoder::takeText()
{
    if (m_textStart > 0)
        m_text.remove(0, m_textStart);
    m_textStart = m_checked = 0;
    return std::exchange(m_text, QByteArray());
}
