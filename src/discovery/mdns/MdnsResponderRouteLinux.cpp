// SPDX-License-Identifier: MIT

#include "MdnsResponderRoute.h"

// The sending socket's multicast loopback is off, so no socket on this
// computer hears what the responder multicasts.
MdnsResponderRoute systemMdnsResponderRoute()
{
    return MdnsResponderRoute::MulticastAndUnicast;
}
