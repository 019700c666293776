// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

// Reads one HTTP/1.1 reply from the bytes of its connection as they arrive.
// Interim 1xx replies are passed over; the final reply's header is collected
// and its body handed out piece by piece, with the transfer coding removed.
class ReplyParser
{
public:
    ReplyParser();
    ~ReplyParser();
    ReplyParser(const ReplyParser &) = delete;
    ReplyParser &operator=(const ReplyParser &) = delete;

    void feed(QByteArrayView bytes);
    // The connection has ended; a reply that runs until close is complete now.
    void feedEnd();

    bool failed() const { return !m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    bool headerDone() const;
    bool complete() const { return m_complete; }

    int status() const;
    const QByteArray &reason() const;
    // Lower-case names; several values of one name joined with ",".
    const QMap<QByteArray, QByteArray> &headers() const;
    std::optional<QByteArray> header(const QByteArray &lowerCaseName) const;

    // The body bytes that arrived since the last call.
    QByteArray takeBody();

private:
    class Reader;

    void parsePending();
    void fail(const QString &error);

    std::unique_ptr<Reader> m_reader;
    QByteArray m_pending;
    QString m_error;
    bool m_complete = false;
};
