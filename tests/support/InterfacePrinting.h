// SPDX-License-Identifier: MIT

#pragma once

#include "address/LocalAddress.h"

#include <QStringList>

// "eth0: 192.168.1.20, 2001:db8::1" per interface, to compare listings as text.
QStringList described(const QList<NetInterface> &interfaces);
