// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

// The names the responder claims. The instance's begins with the served
// instance's name, so that clients that pick the game by its prefix pick
// it, and goes on with " (Portlantern)", so that none confuses it with the
// game's own; after a conflict, a number follows: " (2)", " (3)"... The
// host's is ours alone: "portlantern-<this computer's name>-<4 random hex
// digits>", made new after a conflict.
namespace MdnsResponderNames {

QByteArray instanceLabel(const QString &served, int number);
// The label after the number: 2 after 1, ..., back to 2 after 999.
int nextNumber(int number);
QByteArray hostLabel(const QString &machineName);

} // namespace MdnsResponderNames
