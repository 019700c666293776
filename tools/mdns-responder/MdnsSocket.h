// SPDX-License-Identifier: MIT

#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

struct Datagram
{
    std::string bytes;
    sockaddr_in from{};
    int interfaceIndex = 0; // where it came in
};

// UDP 0.0.0.0:5353, shared with avahi-daemon and any other responder on the
// host (SO_REUSEADDR and SO_REUSEPORT: the kernel hands each multicast
// datagram to every socket bound to the port), IPv4 only, multicast
// loopback on.
class MdnsSocket
{
public:
    MdnsSocket() = default;
    ~MdnsSocket();
    MdnsSocket(const MdnsSocket &) = delete;
    MdnsSocket &operator=(const MdnsSocket &) = delete;

    // Binds the port; false, with the reason on standard error, when it cannot.
    bool open();
    // Joins 224.0.0.251 on the interface of address.
    bool join(in_addr address);
    // Joins it on each address of each up, multicast-capable IPv4 interface;
    // the indexes of the interfaces joined.
    std::vector<int> joinEveryInterface();
    // Where multicast goes when no interface is named.
    void setDefaultInterface(in_addr address);

    int descriptor() const { return m_fd; }
    // The next datagram waiting, or nothing.
    std::optional<Datagram> receive();
    // To 224.0.0.251:5353, out of interfaceIndex (0: the default interface).
    void sendToGroup(const std::string &packet, int interfaceIndex);
    void sendTo(const std::string &packet, const sockaddr_in &to);

private:
    int m_fd = -1;
};
