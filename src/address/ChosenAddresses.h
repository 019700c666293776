// SPDX-License-Identifier: MIT

#pragma once

#include "address/UsableAddresses.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The addresses the relay listens on, read from one listing of the system's
// addresses: those named (--address) that the computer has now, the usable
// addresses of the interface named (--interface), or by default those of
// the first interface, under the same rules as the window's chooser.
QStringList chosenAddresses(const QStringList &named, const std::optional<QString> &interfaceName,
                            const QList<SystemAddressEntry> &system);

// The first of addresses that is not an address of this computer.
std::optional<QString> firstForeignAddress(const QStringList &addresses,
                                           const QList<SystemAddressEntry> &system);
