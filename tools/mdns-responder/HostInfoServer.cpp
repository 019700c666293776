// SPDX-License-Identifier: MIT

#include "HostInfoServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

HostInfoServer::HostInfoServer(std::string name)
    : m_name(std::move(name))
{
}

HostInfoServer::~HostInfoServer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool HostInfoServer::listen(uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(m_fd, 64) != 0) {
        std::perror("mdns-responder: http");
        return false;
    }
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length);
    m_port = ntohs(local.sin_port);
    return true;
}

void HostInfoServer::serveOne()
{
    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    // Loopback clients send their request at once; a short wait is enough.
    pollfd fd{client, POLLIN, 0};
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&fd, 1, 1000) > 0) {
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, size_t(got));
    }
    const bool hostInfo = request.find("HOST_INFO") != std::string::npos;
    const std::string body = hostInfo
                                 ? "{\"NAME\":\"" + m_name +
                                       "\",\"OSC_PORT\":9000,"
                                       "\"OSC_TRANSPORT\":\"UDP\"}"
                                 : "{\"FULL_PATH\":\"/\",\"ACCESS\":0,\"CONTENTS\":{\"avatar\":{"
                                   "\"FULL_PATH\":\"/avatar\",\"ACCESS\":0}},\"PORT\":" +
                                       std::to_string(m_port) + "}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
}
