// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>

#include <memory>

// Parses one HTTP/1.0 or HTTP/1.1 request from bytes as they arrive. It keeps
// the request head and reads the body only to throw it away, so a body of any
// size passes through a small, bounded buffer. The head, request line and
// header fields together, may be at most maxHeadBytes long.
class RequestParser
{
public:
    enum class Status { NeedMore, Complete, Malformed, HeadTooLarge };

    explicit RequestParser(qsizetype maxHeadBytes);
    ~RequestParser();
    // Starts over for the connection's next request.
    void reset();
    RequestParser(const RequestParser &) = delete;
    RequestParser &operator=(const RequestParser &) = delete;

    // Parses from the front of input and removes the bytes it used; the bytes
    // after a complete request stay in input for the next one.
    Status feed(QByteArray &input);

    bool headComplete() const;
    // Read once the head is complete.
    const QByteArray &target() const;
    bool isHead() const;
    bool isHttp10() const;
    bool keepAlive() const;
    bool expectsContinue() const;

private:
    class Parser;
    std::unique_ptr<Parser> m_parser;
    qsizetype m_maxHeadBytes;
    qsizetype m_headBytes = 0; // of the head, used by the parser so far
};
