// SPDX-License-Identifier: MIT

#pragma once

#include <cstdint>
#include <string>

// The service's HTTP side, on 127.0.0.1 only: GET /?HOST_INFO gets a JSON
// object with the service's name, any other request a small OSCQuery tree
// that holds /avatar, as the game's does (apps and games look for it).
class HostInfoServer
{
public:
    explicit HostInfoServer(std::string name);
    ~HostInfoServer();
    HostInfoServer(const HostInfoServer &) = delete;
    HostInfoServer &operator=(const HostInfoServer &) = delete;

    // Listens on port (0: a free one); false, with the reason on standard
    // error, when it cannot.
    bool listen(uint16_t port);
    uint16_t port() const { return m_port; }
    int descriptor() const { return m_fd; }
    // Accepts one connection and answers its request.
    void serveOne();

private:
    std::string m_name;
    uint16_t m_port = 0;
    int m_fd = -1;
};
