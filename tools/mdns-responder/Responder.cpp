// SPDX-License-Identifier: MIT

#include "Responder.h"

#include "DnsQuery.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void printAt(const char *event, double seconds)
{
    std::printf("%s %.6f\n", event, seconds);
    std::fflush(stdout);
}

// Legacy unicast answers (to a querier off port 5353) carry TTLs of 10 s at most.
constexpr uint32_t legacyUnicastTtl = 10;
// Datagrams read before the HTTP socket gets its turn: a flood on 5353
// cannot keep the service from answering its HTTP clients.
constexpr int datagramsPerRound = 64;

} // namespace

Responder::Responder(ResponderOptions options)
    : m_options(std::move(options))
    , m_http(m_options.name)
{
}

bool Responder::start()
{
    if (!m_http.listen(m_options.port))
        return false;
    const bool announcing = m_options.mode == ResponderMode::Announcing;
    const RecordTtls ttls = announcing
                                ? RecordTtls{28800, m_options.srvTtl, 28800, m_options.srvTtl}
                                : RecordTtls{4500, 4500, 4500, 120};
    m_records.emplace(m_options.name, m_options.host, m_options.address, m_http.port(), ttls);

    if (!m_mdns.open())
        return false;
    if (announcing) {
        if (!m_mdns.join(m_options.address)) {
            std::perror("mdns-responder: join 224.0.0.251");
            return false;
        }
        m_mdns.setDefaultInterface(m_options.address);
    } else {
        m_interfaces = m_mdns.joinEveryInterface();
        if (m_interfaces.empty()) {
            std::fputs("mdns-responder: no up, multicast-capable IPv4 interface to join "
                       "224.0.0.251 on\n",
                       stderr);
            return false;
        }
    }
    std::printf("http %u\n", unsigned(m_http.port()));
    std::fflush(stdout);
    if (!announcing)
        printAt("ready", monotonicSeconds());
    return true;
}

int Responder::run(const volatile std::sig_atomic_t &stop, const sigset_t &waitMask)
{
    // Announced three times, a second apart, as responders do.
    const bool announcing = m_options.mode == ResponderMode::Announcing;
    double nextAnnouncement = monotonicSeconds();
    int announcements = announcing ? 0 : 3;
    while (!stop) {
        const double now = monotonicSeconds();
        if (announcements < 3 && now >= nextAnnouncement) {
            const std::string packet = m_records->announcement().bytes();
            m_mdns.sendToGroup(packet, 0);
            m_recent.note(packet, now);
            if (announcements == 0)
                printAt("announced", now);
            ++announcements;
            nextAnnouncement = now + 1.0;
        }
        timespec wait{};
        if (announcements < 3) {
            const double left = std::max(0.0, nextAnnouncement - monotonicSeconds());
            wait.tv_sec = time_t(left);
            wait.tv_nsec = long((left - double(wait.tv_sec)) * 1e9);
        }
        pollfd fds[] = {{m_mdns.descriptor(), POLLIN, 0}, {m_http.descriptor(), POLLIN, 0}};
        if (::ppoll(fds, 2, announcements < 3 ? &wait : nullptr, &waitMask) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("mdns-responder: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            for (int read = 0; read < datagramsPerRound; ++read) {
                const std::optional<Datagram> datagram = m_mdns.receive();
                if (!datagram)
                    break;
                handle(*datagram);
            }
        }
        if (fds[1].revents & POLLIN)
            m_http.serveOne();
    }
    if (m_options.goodbye)
        sendGoodbye();
    return 0;
}

void Responder::handle(const Datagram &datagram)
{
    const double now = monotonicSeconds();
    const bool repeated = m_recent.contains(datagram.bytes, now);
    m_recent.note(datagram.bytes, now);
    if (repeated)
        return;
    const std::optional<DnsQuery> query = DnsQuery::parse(datagram.bytes);
    if (!query)
        return;
    DnsResponse response = m_records->answer(query->questions());
    if (!response.hasAnswers())
        return; // nothing of ours asked: no answer at all
    std::string packet;
    if (ntohs(datagram.from.sin_port) != 5353) {
        // A legacy unicast querier: the answer goes back to it alone, with
        // its query's ID and question.
        response.setId(query->id());
        for (const DnsQuestion &question : query->questions())
            response.addQuestion(question);
        packet = response.bytes(legacyUnicastTtl);
        m_mdns.sendTo(packet, datagram.from);
    } else {
        packet = response.bytes();
        m_mdns.sendToGroup(packet, datagram.interfaceIndex);
    }
    m_recent.note(packet, now);
    if (m_options.mode == ResponderMode::AnswerOnly && !m_answered) {
        m_answered = true;
        printAt("answered", monotonicSeconds());
    }
}

void Responder::sendGoodbye()
{
    if (m_options.mode == ResponderMode::Announcing) {
        m_mdns.sendToGroup(m_records->announcement().bytes(0), 0);
        return;
    }
    const std::string packet = m_records->browseAnswer().bytes(0);
    for (const int interfaceIndex : m_interfaces)
        m_mdns.sendToGroup(packet, interfaceIndex);
}
