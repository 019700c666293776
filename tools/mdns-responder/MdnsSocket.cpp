// SPDX-License-Identifier: MIT

#include "MdnsSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

in_addr groupAddress()
{
    in_addr group{};
    ::inet_pton(AF_INET, "224.0.0.251", &group);
    return group;
}

} // namespace

MdnsSocket::~MdnsSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool MdnsSocket::open()
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) {
        std::perror("mdns-responder: socket");
        return false;
    }
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(5353);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        std::perror("mdns-responder: bind 5353");
        return false;
    }
    const unsigned char ttl = 255, loop = 1;
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    return true;
}

bool MdnsSocket::join(in_addr address)
{
    ip_mreq group{};
    group.imr_multiaddr = groupAddress();
    group.imr_interface = address;
    return ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
}

std::vector<int> MdnsSocket::joinEveryInterface()
{
    std::vector<int> joined;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::perror("mdns-responder: getifaddrs");
        return joined;
    }
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        const int index = int(::if_nametoindex(entry->ifa_name));
        // A second address on an interface already joined is refused with
        // EADDRINUSE: the interface is in the group all the same.
        if (!join(address) && errno != EADDRINUSE) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &address, text, sizeof text);
            std::fprintf(stderr, "mdns-responder: join 224.0.0.251 on %s (%s): %s\n",
                         entry->ifa_name, text, std::strerror(errno));
            continue;
        }
        if (std::find(joined.begin(), joined.end(), index) == joined.end())
            joined.push_back(index);
    }
    ::freeifaddrs(list);
    return joined;
}

void MdnsSocket::setDefaultInterface(in_addr address)
{
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
}

std::optional<Datagram> MdnsSocket::receive()
{
    char buffer[9000];
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    Datagram datagram;
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof datagram.from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(m_fd, &message, 0);
    if (got < 0)
        return std::nullopt;
    datagram.bytes.assign(buffer, size_t(got));
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            datagram.interfaceIndex = info.ipi_ifindex;
        }
    }
    return datagram;
}

void MdnsSocket::sendToGroup(const std::string &packet, int interfaceIndex)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr = groupAddress();
    iovec data{const_cast<char *>(packet.data()), packet.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // The interface named per packet, so that an answer leaves where its
    // query came in.
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    if (::sendmsg(m_fd, &message, 0) < 0)
        std::perror("mdns-responder: send to 224.0.0.251");
}

void MdnsSocket::sendTo(const std::string &packet, const sockaddr_in &to)
{
    if (::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to) < 0)
        std::perror("mdns-responder: send unicast");
}
