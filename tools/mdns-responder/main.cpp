// SPDX-License-Identifier: MIT

// A small OSCQuery service with an mDNS responder of its own, as games ship
// them: it serves HOST_INFO on 127.0.0.1 and announces PTR, SRV, TXT and A
// records by multicast without the cache-flush bit, beside whatever other
// responder holds UDP 5353 on the host. For tests and benchmarks only.
//
//   mdns-responder --name NAME --address IPV4 [--port N] [--host HOST]
//                  [--goodbye] [--srv-ttl S]
//
// It prints "http PORT" once it serves, and "announced SECONDS" (the
// CLOCK_MONOTONIC time) when its first announcement leaves. SIGTERM ends
// it; with --goodbye it first sends its records with TTL 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Options
{
    std::string name;
    std::string host = "oscquery-responder";
    in_addr address{};
    uint16_t port = 0;
    bool goodbye = false;
    uint32_t srvTtl = 120;
};

constexpr uint16_t typeA = 1, typePtr = 12, typeTxt = 16, typeSrv = 33, typeAny = 255;
constexpr uint16_t classIn = 1; // no cache-flush bit, as such responders send it
const std::string serviceType = "_oscjson._tcp.local";

class Packet
{
public:
    void u16(uint16_t v)
    {
        bytes.push_back(char(v >> 8));
        bytes.push_back(char(v & 0xff));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v & 0xffff));
    }
    // A name of dot-separated labels; the instance label may hold dots, so
    // it comes as its own label.
    void name(const std::vector<std::string> &labels)
    {
        for (const std::string &label : labels) {
            bytes.push_back(char(label.size()));
            bytes += label;
        }
        bytes.push_back('\0');
    }
    std::string bytes;
};

std::vector<std::string> split(const std::string &dotted)
{
    std::vector<std::string> labels;
    std::string label;
    for (const char c : dotted) {
        if (c == '.') {
            labels.push_back(label);
            label.clear();
        } else {
            label += c;
        }
    }
    if (!label.empty())
        labels.push_back(label);
    return labels;
}

class Responder
{
public:
    explicit Responder(Options options)
        : m_options(std::move(options))
    {
        m_instance = split(serviceType);
        m_instance.insert(m_instance.begin(), m_options.name);
        m_hostName = split(m_options.host + ".local");
    }

    bool start()
    {
        m_http = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_http, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(m_options.port);
        if (::bind(m_http, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::listen(m_http, 64) != 0) {
            std::perror("mdns-responder: http");
            return false;
        }
        socklen_t length = sizeof local;
        ::getsockname(m_http, reinterpret_cast<sockaddr *>(&local), &length);
        m_options.port = ntohs(local.sin_port);

        // avahi-daemon holds 5353 too; both set SO_REUSEADDR (and
        // SO_REUSEPORT), and the kernel hands each multicast datagram to
        // every socket bound to the port.
        m_mdns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(m_mdns, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(m_mdns, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(5353);
        if (::bind(m_mdns, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            std::perror("mdns-responder: bind 5353");
            return false;
        }
        ip_mreq group{};
        ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_interface = m_options.address;
        if (::setsockopt(m_mdns, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            std::perror("mdns-responder: join 224.0.0.251");
            return false;
        }
        ::setsockopt(m_mdns, IPPROTO_IP, IP_MULTICAST_IF, &m_options.address,
                     sizeof m_options.address);
        const unsigned char ttl = 255, loop = 1;
        ::setsockopt(m_mdns, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(m_mdns, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        std::printf("http %u\n", unsigned(m_options.port));
        std::fflush(stdout);
        return true;
    }

    int run()
    {
        // Announced three times, a second apart, as responders do.
        double nextAnnouncement = monotonicSeconds();
        int announcements = 0;
        while (!stopRequested) {
            const double now = monotonicSeconds();
            if (announcements < 3 && now >= nextAnnouncement) {
                send(records(false));
                if (announcements == 0) {
                    std::printf("announced %.6f\n", now);
                    std::fflush(stdout);
                }
                ++announcements;
                nextAnnouncement = now + 1.0;
            }
            const int wait =
                announcements < 3 ? std::max(0, int((nextAnnouncement - now) * 1000)) : -1;
            pollfd fds[] = {{m_mdns, POLLIN, 0}, {m_http, POLLIN, 0}};
            if (::poll(fds, 2, wait) < 0) {
                if (errno == EINTR)
                    continue;
                return 1;
            }
            if (fds[0].revents & POLLIN)
                readQuery();
            if (fds[1].revents & POLLIN)
                serveOne();
        }
        if (m_options.goodbye)
            send(records(true));
        return 0;
    }

private:
    std::string records(bool goodbye)
    {
        Packet p;
        p.u16(0);      // id
        p.u16(0x8400); // a response, authoritative
        p.u16(0);      // questions
        p.u16(4);      // answers
        p.u16(0);
        p.u16(0);
        const uint32_t longTtl = goodbye ? 0 : 28800, shortTtl = goodbye ? 0 : m_options.srvTtl;

        p.name(split(serviceType));
        p.u16(typePtr);
        p.u16(classIn);
        p.u32(longTtl);
        Packet instance;
        instance.name(m_instance);
        p.u16(uint16_t(instance.bytes.size()));
        p.bytes += instance.bytes;

        p.name(m_instance);
        p.u16(typeSrv);
        p.u16(classIn);
        p.u32(shortTtl);
        Packet srv;
        srv.u16(0);
        srv.u16(0);
        srv.u16(m_options.port);
        srv.name(m_hostName);
        p.u16(uint16_t(srv.bytes.size()));
        p.bytes += srv.bytes;

        p.name(m_instance);
        p.u16(typeTxt);
        p.u16(classIn);
        p.u32(longTtl);
        const std::string txt = "txtvers=1";
        p.u16(uint16_t(txt.size() + 1));
        p.bytes.push_back(char(txt.size()));
        p.bytes += txt;

        p.name(m_hostName);
        p.u16(typeA);
        p.u16(classIn);
        p.u32(shortTtl);
        p.u16(4);
        p.bytes.append(reinterpret_cast<const char *>(&m_options.address), 4);
        return p.bytes;
    }

    void send(const std::string &packet)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        ::sendto(m_mdns, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&group),
                 sizeof group);
    }

    // Reads a possibly compressed name at offset; false when malformed.
    static bool readName(const std::string &packet, size_t &offset, std::string &name)
    {
        size_t at = offset;
        bool jumped = false;
        for (int hops = 0; hops < 64; ++hops) {
            if (at >= packet.size())
                return false;
            const auto length = static_cast<unsigned char>(packet[at]);
            if (length == 0) {
                if (!jumped)
                    offset = at + 1;
                return true;
            }
            if ((length & 0xc0) == 0xc0) {
                if (at + 1 >= packet.size())
                    return false;
                const size_t target =
                    ((length & 0x3f) << 8) | static_cast<unsigned char>(packet[at + 1]);
                if (!jumped)
                    offset = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (at + 1 + length > packet.size())
                return false;
            if (!name.empty())
                name += '.';
            name += packet.substr(at + 1, length);
            at += 1 + length;
        }
        return false;
    }

    void readQuery()
    {
        char buffer[9000];
        const ssize_t got = ::recv(m_mdns, buffer, sizeof buffer, 0);
        if (got < 12)
            return;
        const std::string packet(buffer, size_t(got));
        const auto u16at = [&packet](size_t at) {
            return uint16_t((static_cast<unsigned char>(packet[at]) << 8) |
                            static_cast<unsigned char>(packet[at + 1]));
        };
        if (u16at(2) & 0x8000)
            return; // a response, not a query
        const uint16_t questions = u16at(4);
        std::string instanceName = m_options.name;
        for (const std::string &label : split(serviceType))
            instanceName += "." + label;
        const std::string host = lower(m_options.host + ".local");
        size_t offset = 12;
        bool ours = false;
        for (uint16_t i = 0; i < questions; ++i) {
            std::string name;
            if (!readName(packet, offset, name) || offset + 4 > packet.size())
                return;
            const uint16_t type = u16at(offset);
            offset += 4;
            const std::string asked = lower(name);
            if ((asked == serviceType && (type == typePtr || type == typeAny)) ||
                (asked == lower(instanceName) &&
                 (type == typeSrv || type == typeTxt || type == typeAny)) ||
                (asked == host && (type == typeA || type == typeAny)))
                ours = true;
        }
        if (ours)
            send(records(false));
    }

    void serveOne()
    {
        const int client = ::accept4(m_http, nullptr, nullptr, SOCK_CLOEXEC);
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
        const std::string body =
            hostInfo ? "{\"NAME\":\"" + m_options.name +
                           "\",\"OSC_PORT\":9000,"
                           "\"OSC_TRANSPORT\":\"UDP\"}"
                     : "{\"FULL_PATH\":\"/\",\"ACCESS\":0,\"CONTENTS\":{},\"PORT\":" +
                           std::to_string(m_options.port) + "}";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    Options m_options;
    std::vector<std::string> m_instance;
    std::vector<std::string> m_hostName;
    int m_http = -1;
    int m_mdns = -1;
};

[[noreturn]] void usage()
{
    std::fputs("usage: mdns-responder --name NAME --address IPV4 [--port N] [--host HOST] "
               "[--goodbye] [--srv-ttl S]\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool haveAddress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--name" && hasValue) {
            options.name = argv[++i];
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--address" && hasValue) {
            haveAddress = ::inet_pton(AF_INET, argv[++i], &options.address) == 1;
        } else if (arg == "--port" && hasValue) {
            options.port = uint16_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--srv-ttl" && hasValue) {
            options.srvTtl = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--goodbye") {
            options.goodbye = true;
        } else {
            usage();
        }
    }
    if (options.name.empty() || options.name.size() > 63 || !haveAddress)
        usage();
    struct sigaction stop
    {
    };
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Responder responder(options);
    if (!responder.start())
        return 1;
    return responder.run();
}
