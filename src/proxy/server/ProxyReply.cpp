// SPDX-License-Identifier: MIT

#include "proxy/server/ProxyReply.h"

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

    // Sized once: the fixed part plus the few short lines that vary.
    QByteArray head;
    head.reserve(fixedHeaders.size() + 128);
    head += framing.http10 ? QByteArrayView("HTTP/1.0 ") : QByteArrayView("HTTP/1.1 ");
    head += QByteArray::number(answer.status);
    head += ' ';
    head += reasonPhrase(answer.status);
    head += "\r\n";
    head += fixedHeaders;
    if (chunked) {
        head += "transfer-encoding: chunked\r\n";
    } else {
        head += "content-length: ";
        head += QByteArray::number(body.size());
        head += "\r\n";
    }
    // HTTP/1.0 closes by default; an HTTP/1.1 client is told before we close.
    if (!keepOpen && !framing.http10)
        head += "connection: close\r\n";
    head += "\r\n";

    ReplyBytes reply;
    if (withBody && chunked) {
        head += QByteArray::number(body.size(), 16);
        head += "\r\n";
        reply.tail = QByteArray::fromRawData("\r\n0\r\n\r\n", 7);
    }
    reply.head = std::move(head);
    if (withBody)
        reply.body = body;
    return reply;
}
