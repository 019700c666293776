// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <exception>

// The error every pending operation of the program fails with. It travels
// through QFuture as a stored exception and is read back with outcomeOf().
class Failure : public std::exception
{
public:
    // OtherStatus: the peer answered, but with a status other than the one
    // asked for.
    enum class Kind { Other, TimedOut, Refused, OtherStatus };

    explicit Failure(QString message, Kind kind = Kind::Other);

    const QString &message() const { return m_message; }
    Kind kind() const { return m_kind; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    Kind m_kind;
    QByteArray m_what;
};
