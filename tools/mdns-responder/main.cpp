// SPDX-License-Identifier: MIT

// A small OSCQuery service with an mDNS responder of its own, as games ship
// them: it serves HOST_INFO on 127.0.0.1 and holds PTR, SRV, TXT and A
// records without the cache-flush bit, beside whatever other responder holds
// UDP 5353 on the host. For tests and benchmarks only. Two modes:
//
// - announcing (the default): it announces its records by multicast three
//   times, a second apart, on the interface of --address (TTLs 28800 s, and
//   --srv-ttl for the SRV and A), and answers queries there.
// - --answer-only, as the game's own responder: it never announces, joins
//   224.0.0.251 on every up, multicast-capable IPv4 interface and only
//   answers queries (TTLs 4500 s, the A 120 s; the A is 127.0.0.1 unless
//   --address names another).
//
// Either way a query is answered by multicast out of the interface it came
// in on, and one from a port other than 5353 straight back to its sender
// with TTLs of 10 s at most (legacy unicast); a PTR question gets the SRV,
// TXT and A as additional records; a query for nothing of ours, or one
// identical to a packet received or sent within the last second, gets
// nothing.
//
//   mdns-responder --name NAME --address IPV4 [--port N] [--host HOST]
//                  [--goodbye] [--srv-ttl S]
//   mdns-responder --answer-only --name NAME [--address IPV4] [--port N]
//                  [--host HOST] [--goodbye]
//
// It prints "http PORT" once it serves; announcing, "announced SECONDS" (the
// CLOCK_MONOTONIC time) when its first announcement leaves; answer-only,
// "ready SECONDS" once 5353 is bound and joined and "answered SECONDS" when
// it first answers. SIGTERM or SIGINT end it; with --goodbye it first sends
// its records with TTL 0. SIGKILL leaves nothing sent.

#include "Responder.h"
#include "ResponderOptions.h"

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

[[noreturn]] void usage()
{
    std::fputs("usage: mdns-responder --name NAME --address IPV4 [--port N] [--host HOST] "
               "[--goodbye] [--srv-ttl S]\n"
               "         announces on the interface of IPV4, and answers queries\n"
               "       mdns-responder --answer-only --name NAME [--address IPV4] [--port N] "
               "[--host HOST] [--goodbye]\n"
               "         never announces: answers queries on every interface; the A record "
               "is IPV4 (default 127.0.0.1)\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    ResponderOptions options;
    bool haveAddress = false, haveSrvTtl = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--name" && hasValue) {
            options.name = argv[++i];
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--address" && hasValue) {
            haveAddress = ::inet_pton(AF_INET, argv[++i], &options.address) == 1;
            if (!haveAddress)
                usage();
        } else if (arg == "--port" && hasValue) {
            options.port = uint16_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--srv-ttl" && hasValue) {
            options.srvTtl = uint32_t(std::strtoul(argv[++i], nullptr, 10));
            haveSrvTtl = true;
        } else if (arg == "--goodbye") {
            options.goodbye = true;
        } else if (arg == "--answer-only") {
            options.mode = ResponderMode::AnswerOnly;
        } else {
            usage();
        }
    }
    const bool answerOnly = options.mode == ResponderMode::AnswerOnly;
    if (options.name.empty() || options.name.size() > 63 || (!haveAddress && !answerOnly) ||
        (haveSrvTtl && answerOnly))
        usage();
    if (!haveAddress)
        options.address.s_addr = htonl(INADDR_LOOPBACK);

    // The stop signals stay blocked but while the loop waits, so that one
    // that comes between its check and its wait still ends the wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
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
    return responder.run(stopRequested, waitMask);
}
