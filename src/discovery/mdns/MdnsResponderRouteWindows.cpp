// SPDX-License-Identifier: MIT

#include "MdnsResponderRoute.h"

// Windows delivers a multicast to every local socket that left its own
// loopback on, whatever the sender set: only unicast to LAN hosts is safe.
MdnsResponderRoute systemMdnsResponderRoute()
{
    return MdnsResponderRoute::UnicastOnly;
}
