// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// A raw capture of the mDNS traffic on one interface (tcpdump, run through
// the command prefix given, e.g. `ip netns exec NAME`), read back as UDP
// datagrams. It sees every packet on the wire, whichever socket would get it.
class PacketCapture
{
public:
    struct Datagram
    {
        double time = 0; // seconds since the epoch
        QHostAddress source, destination;
        quint16 sourcePort = 0, destinationPort = 0;
        QByteArray payload;
    };

    PacketCapture(QStringList prefix, QString interface);
    ~PacketCapture();
    PacketCapture(const PacketCapture &) = delete;
    PacketCapture &operator=(const PacketCapture &) = delete;

    // Starts tcpdump and waits until it captures; the error when it does not.
    std::optional<QString> start();
    // What it has caught so far (IPv4 UDP only), while it goes on.
    QList<Datagram> datagrams() const;
    // Ends the capture and reads what it caught.
    QList<Datagram> stop();

private:
    QStringList m_prefix;
    QString m_interface;
    QTemporaryDir m_dir;
    QProcess m_process;
};
