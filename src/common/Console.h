// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <functional>

// The program's console: debug lines go to stdout as they are, failures that
// nothing waited for go to stderr, one line each.
namespace Console {

void debugLine(const QString &line);
void unawaitedFailure(const QString &what);

// Tests read what the program writes by installing a sink; an empty function
// restores the real console.
enum class Stream { Debug, Failure };
using Sink = std::function<void(Stream, const QString &)>;
void setSink(Sink sink);

// Writes to the real console whatever sink is installed, for a sink that
// watches the lines and passes them on.
void writeLine(Stream stream, const QString &line);

} // namespace Console
