// SPDX-License-Identifier: MIT

#pragma once

#include "HostInfoServer.h"
#include "MdnsSocket.h"
#include "RecentPackets.h"
#include "ResponderOptions.h"
#include "ServiceRecords.h"

#include <csignal>
#include <optional>
#include <vector>

// The service and its mDNS responder in one poll loop.
class Responder
{
public:
    explicit Responder(ResponderOptions options);

    // Serves HTTP, binds and joins; false, with the reason on standard
    // error, when it cannot.
    bool start();
    // Runs until stop is set; waitMask is the signal mask to wait under, in
    // which the stop signals are open (they stay blocked elsewhere, so that
    // none is lost between a check and the wait).
    int run(const volatile std::sig_atomic_t &stop, const sigset_t &waitMask);

private:
    void handle(const Datagram &datagram);
    void sendGoodbye();

    ResponderOptions m_options;
    HostInfoServer m_http;
    MdnsSocket m_mdns;
    std::optional<ServiceRecords> m_records;
    RecentPackets m_recent;
    std::vector<int> m_interfaces; // answer-only: those joined
    bool m_answered = false;
};
