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
    static ConsoleStream debug(STDOUT_FILENO, 256 * 1024, ConsoleStream::Timing::WhenIdle);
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
    // Debug lines gathered for the end of this turn go out first, so a
    // terminal that shows both streams keeps their order.
    if (stream == Stream::Failure)
        streamFor(Stream::Debug).flush();
    streamFor(stream).writeLine(line.toUtf8());
}

void setSink(Sink installed)
{
    sink() = std::move(installed);
}

} // namespace Console
