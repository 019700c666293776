// SPDX-License-Identifier: MIT

#include "proxy/upstream/BodyDecoding.h"

#include "proxy/upstream/BodyTranscoder.h"
#include "proxy/upstream/MediaType.h"

#include <QStringDecoder>

#include <array>
#include <limits>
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

} // namespace

std::optional<Charset> charsetNamed(QByteArrayView name)
{
    for (const auto &[known, charset] : charsetTable) {
        if (name == QByteArrayView(known))
            return charset;
    }
    return std::nullopt;
}

namespace {

Outcome<Charset> parseCharset(const QByteArray &contentType)
{
    const std::optional<MediaType> mediaType = parseMediaType(contentType);
    if (!mediaType) {
        return failedOutcome<Charset>(
            QStringLiteral("Invalid content type \"%1\"").arg(QString::fromLatin1(contentType)));
    }
    const std::optional<QByteArray> name = mediaType->parameter("charset");
    if (!name) {
        // JSON has no charset parameter of its own: it is UTF-8 by definition.
        return successfulOutcome(mediaType->isJson() ? Charset::Utf8 : Charset::Latin1);
    }
    return successfulOutcome(charsetNamed(name->toLower()).value_or(Charset::Latin1));
}

} // namespace

Outcome<Charset> charsetFor(const std::optional<QByteArray> &contentType)
{
    if (!contentType)
        return successfulOutcome(Charset::Latin1);
    // A service names the same content type in every answer: the last
    // verdict is kept rather than parsing it again.
    struct Verdict
    {
        QByteArray contentType;
        Charset charset;
    };
    thread_local std::optional<Verdict> last;
    if (last && last->contentType == *contentType)
        return successfulOutcome(last->charset);
    const Outcome<Charset> charset = parseCharset(*contentType);
    // Only a usual one is kept: a hostile service's endless one is not held.
    if (charset.ok() && contentType->size() <= 256)
        last = Verdict{*contentType, *charset.value};
    return charset;
}

Outcome<QString> decodeBytes(QByteArrayView bytes, Charset charset)
{
    BodyTranscoder transcoder(charset, std::numeric_limits<qsizetype>::max());
    if (!transcoder.feed(bytes) || !transcoder.finish())
        return failedOutcome<QString>(transcoder.error());
    // Checked UTF-8 by now; a U+FEFF after a dropped byte-order mark is text.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return successfulOutcome(QString(utf8(transcoder.takeText())));
}

Outcome<QString> decodeBody(QByteArrayView body, const std::optional<QByteArray> &contentType)
{
    const Outcome<Charset> charset = charsetFor(contentType);
    if (!charset.ok())
        return failedOutcome<QString>(charset.failure->message());
    return decodeBytes(body, *charset.value);
}
