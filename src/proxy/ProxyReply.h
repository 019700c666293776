// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

// What a request is answered with: the relayed text under status 200, or an
// error status with a short reason for the client.
struct ProxyAnswer
{
    int status = 200;
    QString text;
};

// How the request's own framing shapes the reply.
struct ReplyFraming
{
    bool http10 = false;   // the request was HTTP/1.0
    bool headOnly = false; // a HEAD request: the head without the body
    bool keepOpen = true;  // the connection stays open for further requests
};

// The bytes of the reply as the client receives them. The body is the text in
// UTF-8; a relayed non-empty body goes to HTTP/1.1 clients chunked, error
// replies always carry their length and close the connection.
QByteArray replyBytes(const ProxyAnswer &answer, const ReplyFraming &framing);
