// SPDX-License-Identifier: MIT

#include "Console.h"

#include "ConsoleStream.h"

#include <unistd.h>

namespace {
Console::Sink &sink()
{
    static Console::Sink installed;
    return installed;
}

ConsoleStream &streamFor(Console::Stream stream)
{
    static ConsoleStream debug(STDOUT_FILENO);
    static ConsoleStream failure(STDERR_FILENO);
    return stream == Console::Stream::Debug ? debug : failure;
}
} // namespace

namespace Console {

void debugLine(const QString &line)
{
    if (sink())
        sink()(Stream::Debug, line);
    else
        writeLine(Stream::Debug, line);
}

void unawaitedFailure(const QString &what)
{
    const QString line = QStringLiteral("Unhandled failure: ") + what;
    if (sink())
        sink()(Stream::Failure, line);
    else
        writeLine(Stream::Failure, line);
}

void writeLine(Stream stream, const QString &line)
{
    streamFor(stream).writeLine(line.toUtf8());
}

void setSink(Sink installed)
{
    sink() = std::move(installed);
}

} // namespace Console
