// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QVarLengthArray>

#include <cstddef>
#include <optional>

// Reads one HTTP/1.1 reply from the bytes of its connection as they arrive.
// Interim 1xx replies are passed over; the final reply's header is collected
// and its body handed out piece by piece, with the transfer coding removed.
class ReplyParser
{
public:
    // Takes the body as it is parsed, straight from the bytes fed in.
    class BodySink
    {
    public:
        virtual ~BodySink() = default;
        // Returns how much of the piece it used; less pauses the parse, and
        // the rest waits inside the parser for resume().
        virtual qsizetype takeBodyPiece(QByteArrayView piece) = 0;
    };

    ReplyParser();
    ~ReplyParser();
    ReplyParser(const ReplyParser &) = delete;
    ReplyParser &operator=(const ReplyParser &) = delete;

    // Without a sink the body collects for takeBody().
    void setBodySink(BodySink *sink) { m_sink = sink; }
    // Starts over for another reply, keeping the room the last one's head took.
    void reset();

    void feed(QByteArrayView bytes);
    // Goes on with what a paused parse kept back.
    void resume();
    bool paused() const { return m_paused; }
    // The connection has ended; a reply that runs until close is complete now.
    void feedEnd();

    bool failed() const { return !m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    bool headerDone() const;
    bool complete() const { return m_complete; }
    // Whether bytes came after the end of the reply, which nobody asked for.
    bool overran() const { return m_overran; }
    // Whether the connection may carry another request once the reply is
    // complete: it did not say "close" and its end was not the connection's.
    bool keepAlive() const;

    int status() const;
    // Lower-case names; several values of one name joined with ",".
    QMap<QByteArray, QByteArray> headers() const;
    std::optional<QByteArray> header(QByteArrayView lowerCaseName) const;
    // The declared content length, once the header is done.
    std::optional<quint64> contentLength() const;

    // The body bytes that arrived since the last call.
    QByteArray takeBody();

private:
    class Reader;
    // Where one header field's lower-case name and its value lie in m_fieldBytes.
    struct Field
    {
        qsizetype at;
        qsizetype nameSize;
        qsizetype valueSize;
    };

    void startReply();
    void addField(QByteArrayView name, QByteArrayView value);
    void parse(QByteArrayView bytes);
    void fail(const QString &error);

    // The reader lives inside the parser, made anew for each reply without
    // a trip to the heap.
    static constexpr std::size_t readerRoom = 256;
    alignas(std::max_align_t) std::byte m_readerRoom[readerRoom];
    Reader *m_reader = nullptr;
    BodySink *m_sink = nullptr;
    // The final reply's header fields, in the order they came: a fetch reads
    // only two or three of them. A usual head fits in the inline room, so its
    // fields cost no allocation at all.
    QVarLengthArray<char, 512> m_fieldBytes;
    QVarLengthArray<Field, 16> m_fields;
    QByteArray m_pending; // bytes fed but not yet parsed
    bool m_paused = false;
    QString m_error;
    bool m_complete = false;
    bool m_overran = false;
    bool m_fed = false; // since it was made or reset
};
