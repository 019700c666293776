// SPDX-License-Identifier: MIT

#include "BodyDecoding.h"

#include "MediaType.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<const char *, Charset>, 22> charsetTable{{
    {"iso_8859-1:1987", Charset::Latin1},
    {"iso-ir-100", Charset::Latin1},
    {"iso_8859-1", Charset::Latin1},
    {"iso-8859-1", Charset::Latin1},
    {"latin1", Charset::Latin1},
    {"l1", Charset::Latin1},
    {"ibm819", Charset::Latin1},
    {"cp819", Charset::Latin1},
    {"csisolatin1", Charset::Latin1},
    {"iso-ir-6", Charset::UsAscii},
    {"ansi_x3.4-1968", Charset::UsAscii},
    {"ansi_x3.4-1986", Charset::UsAscii},
    {"iso_646.irv:1991", Charset::UsAscii},
    {"iso646-us", Charset::UsAscii},
    {"us-ascii", Charset::UsAscii},
    {"us", Charset::UsAscii},
    {"ibm367", Charset::UsAscii},
    {"cp367", Charset::UsAscii},
    {"csascii", Charset::UsAscii},
    {"ascii", Charset::UsAscii},
    {"utf-8", Charset::Utf8},
    {"csutf8", Charset::Utf8},
}};

template <typename T>
Outcome<T> success(T value)
{
    Outcome<T> outcome;
    outcome.value = std::move(value);
    return outcome;
}

template <typename T>
Outcome<T> failure(const QString &message)
{
    Outcome<T> outcome;
    outcome.failure = Failure(message);
    return outcome;
}

bool isContinuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// Length of the sequence that starts at bytes[at] and its code point, or 0
// when it is invalid: overlong forms, surrogates and values above U+10FFFF
// are refused along with stray and missing continuation bytes.
qsizetype utf8Sequence(QByteArrayView bytes, qsizetype at, char32_t &codePoint)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char lead = byte(0);
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        if (!isContinuation(byte(i)))
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    return length;
}

Outcome<QString> decodeUtf8(QByteArrayView bytes)
{
    if (bytes.startsWith("\xef\xbb\xbf"))
        bytes = bytes.sliced(3);
    QString text;
    text.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        char32_t codePoint = 0;
        const qsizetype length = utf8Sequence(bytes, at, codePoint);
        if (length == 0) {
            return failure<QString>(QStringLiteral("Body is not valid UTF-8 (at byte %1)").arg(at));
        }
        // Appended by hand: QString::fromUcs4 would drop a U+FEFF in the text.
        if (QChar::requiresSurrogates(codePoint)) {
            text.append(QChar(QChar::highSurrogate(codePoint)));
            text.append(QChar(QChar::lowSurrogate(codePoint)));
        } else {
            text.append(QChar(char16_t(codePoint)));
        }
        at += length;
    }
    return success(std::move(text));
}

Outcome<QString> decodeUsAscii(QByteArrayView bytes)
{
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        if (static_cast<unsigned char>(bytes[at]) > 0x7f) {
            return failure<QString>(
                QStringLiteral("Body is not valid US-ASCII (at byte %1)").arg(at));
        }
    }
    return success(QString::fromLatin1(bytes));
}

} // namespace

std::optional<Charset> charsetNamed(QByteArrayView name)
{
    for (const auto &[known, charset] : charsetTable) {
        if (name == QByteArrayView(known))
            return charset;
    }
    return std::nullopt;
}

Outcome<Charset> charsetFor(const std::optional<QByteArray> &contentType)
{
    if (!contentType)
        return success(Charset::Latin1);
    const std::optional<MediaType> mediaType = parseMediaType(*contentType);
    if (!mediaType) {
        return failure<Charset>(
            QStringLiteral("Invalid content type \"%1\"").arg(QString::fromLatin1(*contentType)));
    }
    const std::optional<QByteArray> name = mediaType->parameter("charset");
    if (!name) {
        // JSON has no charset parameter of its own: it is UTF-8 by definition.
        return success(mediaType->isJson() ? Charset::Utf8 : Charset::Latin1);
    }
    return success(charsetNamed(name->toLower()).value_or(Charset::Latin1));
}

Outcome<QString> decodeBytes(QByteArrayView bytes, Charset charset)
{
    switch (charset) {
    case Charset::Utf8:
        return decodeUtf8(bytes);
    case Charset::UsAscii:
        return decodeUsAscii(bytes);
    case Charset::Latin1:
        break;
    }
    return success(QString::fromLatin1(bytes));
}

Outcome<QString> decodeBody(QByteArrayView body, const std::optional<QByteArray> &contentType)
{
    const Outcome<Charset> charset = charsetFor(contentType);
    if (!charset.ok())
        return failure<QString>(charset.failure->message());
    return decodeBytes(body, *charset.value);
}
