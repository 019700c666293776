// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <optional>

// An OSCQuery service with an mDNS responder of its own (tools/mdns-responder),
// as games ship them, run beside the namespace's avahi-daemon: its records
// carry no cache-flush bit and it serves HOST_INFO on 127.0.0.1. Started in
// the network namespace the calling thread is in.
class MdnsResponder
{
public:
    enum class Kind {
        // Announces three times at start on the interface of its address,
        // which is also its A record, and answers queries.
        Announcing,
        // The game's own kind: never announces, answers queries on every
        // interface; its A record is the address given, 127.0.0.1 when empty.
        AnswerOnly,
    };

    MdnsResponder(QString name, QString address, bool goodbye, Kind kind = Kind::Announcing);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder &) = delete;
    MdnsResponder &operator=(const MdnsResponder &) = delete;

    // Starts it on port (0: any free one) and waits until it serves and has
    // announced (answer-only: has joined the group); the error when it does not.
    std::optional<QString> start(quint16 port = 0);
    // Ends it with SIGTERM, a clean exit: with a goodbye when made so,
    // otherwise silently.
    void stop();
    // Ends it with SIGKILL, as a crash does: nothing more is sent.
    void kill();

    Kind kind() const { return m_kind; }
    quint16 port() const { return m_port; }
    // When its first announcement left, in CLOCK_MONOTONIC seconds
    // (announcing only).
    double announcedAt() const { return m_announcedAt; }
    // When its socket was bound and joined (answer-only only).
    double readyAt() const { return m_readyAt; }
    // When it first answered a query (answer-only only); nothing before.
    // Reads what it has printed so far, so wait with the event loop running.
    std::optional<double> answeredAt();

private:
    void readOutput();

    QString m_name, m_address;
    bool m_goodbye;
    Kind m_kind;
    QProcess m_process;
    QByteArray m_output; // all it printed
    qsizetype m_parsed = 0;
    quint16 m_port = 0;
    double m_announcedAt = 0;
    double m_readyAt = 0;
    std::optional<double> m_answeredAt;
};
