// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

// What a request is answered with: the relayed text under status 200, or an
// error status with a short reason for the client. The text is UTF-8.
struct ProxyAnswer
{
    int status = 200;
    QByteArray text;
};

// How the request's own framing shapes the reply.
struct ReplyFraming
{
    bool http10 = false;   // the request was HTTP/1.0
    bool headOnly = false; // a HEAD request: the head without the body
    bool keepOpen = true;  // the connection stays open for further requests
};

// The reply as the client receives it, in three pieces written together:
// the head (with the chunk header), the body's bytes as the fetch delivered
// them, shared rather than copied, and what ends the body.
struct ReplyBytes
{
    QByteArray head;
    QByteArray body;
    QByteArray tail;

    QByteArray joined() const { return head + body + tail; }
};

// The body is the text; a relayed non-empty body goes to HTTP/1.1 clients
// chunked, error replies always carry their length and close the connection.
ReplyBytes replyBytes(const ProxyAnswer &answer, const ReplyFraming &framing);
