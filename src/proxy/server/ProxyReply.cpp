// SPDX-License-Identifier: MIT

#include "proxy/server/ProxyReply.h"

#include "proxy/JoinedBytes.h"

#include <QByteArrayView>

namespace {

QByteArrayView reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 431:
        return "Request Header Fields Too Large";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

constexpr QByteArrayView fixedHeaders = "content-type: text/plain; charset=utf-8\r\n"
                                        "x-frame-options: SAMEORIGIN\r\n"
                                        "x-content-type-options: nosniff\r\n"
                                        "x-xss-protection: 1; mode=block\r\n";

} // namespace

ReplyBytes replyBytes(const ProxyAnswer &answer, const ReplyFraming &framing)
{
    const bool relayed = answer.status == 200;
    const bool keepOpen = relayed && framing.keepOpen && !framing.http10;
    const QByteArray &body = answer.text;
    const bool chunked = relayed && !framing.http10 && !body.isEmpty();
    const bool withBody = !framing.headOnly && !body.isEmpty();

    char statusDigits[24];
    char lengthDigits[24];
    const QByteArrayView length = digitsOf(lengthDigits, quint64(body.size()), chunked ? 16 : 10);
    const QByteArrayView none;
    // A chunked body's one chunk size follows the head; otherwise the head
    // says the length.
    const bool chunkFollows = withBody && chunked;
    // HTTP/1.0 closes by default; an HTTP/1.1 client is told before we close.
    const bool saysClose = !keepOpen && !framing.http10;
    ReplyBytes reply;
    writeJoined(
        reply.head,
        {framing.http10 ? "HTTP/1.0 " : "HTTP/1.1 ", digitsOf(statusDigits, quint64(answer.status)),
         " ", reasonPhrase(answer.status), "\r\n", fixedHeaders,
         chunked ? "transfer-encoding: chunked\r\n" : "content-length: ", chunked ? none : length,
         chunked ? none : "\r\n", saysClose ? "connection: close\r\n" : none, "\r\n",
         chunkFollows ? length : none, chunkFollows ? "\r\n" : none});
    if (chunkFollows)
        reply.tail = QByteArray::fromRawData("\r\n0\r\n\r\n", 7);
    if (withBody)
        reply.body = body;
    return reply;
}
