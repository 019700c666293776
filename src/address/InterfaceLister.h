// SPDX-License-Identifier: MIT

#pragma once

#include "LocalAddress.h"

#include <QFuture>
#include <QList>

// Lists the computer's network interfaces with their usable addresses.
class InterfaceLister
{
public:
    virtual ~InterfaceLister() = default;
    // Completes on the event loop, never inside the call; fails when the
    // system does not list its interfaces.
    virtual QFuture<QList<NetInterface>> listLocalInterfaces() = 0;
};
