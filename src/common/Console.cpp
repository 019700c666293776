// SPDX-License-Identifier: MIT

#include "Console.h"

#include <cstdio>

namespace {
Console::Sink &sink()
{
    static Console::Sink installed;
    return installed;
}

void writeTo(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
} // namespace

namespace Console {

void debugLine(const QString &line)
{
    if (sink())
        sink()(Stream::Debug, line);
    else
        writeTo(stdout, line);
}

void unawaitedFailure(const QString &what)
{
    const QString line = QStringLiteral("Unhandled failure: ") + what;
    if (sink())
        sink()(Stream::Failure, line);
    else
        writeTo(stderr, line);
}

void writeLine(Stream stream, const QString &line)
{
    writeTo(stream == Stream::Debug ? stdout : stderr, line);
}

void setSink(Sink installed)
{
    sink() = std::move(installed);
}

} // namespace Console
