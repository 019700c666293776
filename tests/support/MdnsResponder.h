// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <optional>

// An OSCQuery service with an mDNS responder of its own (tools/mdns-responder),
// as games ship them, run beside the namespace's avahi-daemon: it announces
// its records without the cache-flush bit and serves HOST_INFO on 127.0.0.1.
// Started in the network namespace the calling thread is in.
class MdnsResponder
{
public:
    // address: the IPv4 address of the interface to announce on.
    MdnsResponder(QString name, QString address, bool goodbye);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder &) = delete;
    MdnsResponder &operator=(const MdnsResponder &) = delete;

    // Starts it on port (0: any free one) and waits until it serves and has
    // announced; the error when it does not.
    std::optional<QString> start(quint16 port = 0);
    // Ends it with SIGTERM: with a goodbye when made so, otherwise silently.
    void stop();

    quint16 port() const { return m_port; }
    // When its first announcement left, in CLOCK_MONOTONIC seconds.
    double announcedAt() const { return m_announcedAt; }

private:
    QString m_name, m_address;
    bool m_goodbye;
    QProcess m_process;
    quint16 m_port = 0;
    double m_announcedAt = 0;
};
