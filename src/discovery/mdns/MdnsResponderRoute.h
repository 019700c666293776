// SPDX-License-Identifier: MIT

#pragma once

// How the responder's packets leave, by system. What decides whether a
// program on this computer hears a multicast differs: on Linux the
// sender's IP_MULTICAST_LOOP, which the responder turns off; on Windows
// the receiver's, which .NET's sockets (the game's) leave on. So on Windows
// nothing is sent by multicast at all: every answer goes by unicast to the
// host that asked, and the rest follows from that.
enum class MdnsResponderRoute {
    // Probes, announcements, goodbyes and answers to QM queries by
    // multicast on the interface; QU and legacy answers by unicast.
    MulticastAndUnicast,
    // Every answer by unicast to the asker's address and port; no probe,
    // announcement or multicast goodbye, goodbyes by unicast to recent askers.
    UnicastOnly,
};

// This system's route.
MdnsResponderRoute systemMdnsResponderRoute();
