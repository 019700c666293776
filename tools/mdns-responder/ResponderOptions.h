// SPDX-License-Identifier: MIT

#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

enum class ResponderMode {
    // Announces its records three times at start, and answers queries.
    Announcing,
    // Sends nothing until asked, as the game's own responder does.
    AnswerOnly,
};

struct ResponderOptions
{
    ResponderMode mode = ResponderMode::Announcing;
    std::string name;
    std::string host = "oscquery-responder";
    // Announcing: the interface it announces on, and its A record.
    // Answer-only: its A record.
    in_addr address{};
    uint16_t port = 0;
    bool goodbye = false;
    uint32_t srvTtl = 120; // announcing only: the SRV and A records' TTL
};
