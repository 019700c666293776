// SPDX-License-Identifier: MIT

#include "ProxyReply.h"

namespace {

QByteArray reasonPhrase(int status)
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

} // namespace

QByteArray replyBytes(const ProxyAnswer &answer, const ReplyFraming &framing)
{
    const bool relayed = answer.status == 200;
    const bool keepOpen = relayed && framing.keepOpen && !framing.http10;
    const QByteArray body = answer.text.toUtf8();
    const bool chunked = relayed && !framing.http10 && !body.isEmpty();

    QByteArray head = (framing.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") +
                      QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) +
                      "\r\n"
                      "content-type: text/plain; charset=utf-8\r\n"
                      "x-frame-options: SAMEORIGIN\r\n"
                      "x-content-type-options: nosniff\r\n"
                      "x-xss-protection: 1; mode=block\r\n";
    if (chunked)
        head += "transfer-encoding: chunked\r\n";
    else
        head += "content-length: " + QByteArray::number(body.size()) + "\r\n";
    // HTTP/1.0 closes by default; an HTTP/1.1 client is told before we close.
    if (!keepOpen && !framing.http10)
        head += "connection: close\r\n";
    head += "\r\n";

    if (framing.headOnly || body.isEmpty())
        return head;
    if (!chunked)
        return head + body;
    return head + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
}
