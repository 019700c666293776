// SPDX-License-Identifier: MIT

// The console on Windows: the standard handle written with WriteFile, in
// UTF-8 (the console's output code page is set to it). Windows has no
// non-blocking writes to consoles and anonymous pipes, so lines go out at
// once and nothing is watched.

#include "ConsoleStream.h"

#include <QSocketNotifier>

#include <cerrno>

#include <io.h>
#include <windows.h>

namespace {
HANDLE handleOf(int descriptor)
{
    return HANDLE(::_get_osfhandle(descriptor));
}
} // namespace

ConsoleStream::ConsoleStream(int descriptor, qsizetype capacity, Timing timing)
    : m_descriptor(descriptor)
    , m_capacity(capacity)
    , m_timing(timing)
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        m_broken = true;
        return;
    }
    DWORD consoleMode = 0;
    if (::GetConsoleMode(handle, &consoleMode))
        ::SetConsoleOutputCP(CP_UTF8);
}

ConsoleStream::~ConsoleStream()
{
    QObject::disconnect(m_idleFlush);
    if (!m_broken && waitingBytes() > 0)
        flush();
}

qint64 ConsoleStream::writeSome(const char *data, qsizetype size)
{
    DWORD written = 0;
    if (::WriteFile(handleOf(m_descriptor), data, DWORD(size), &written, nullptr))
        return qint64(written);
    // A reader that has gone (ERROR_BROKEN_PIPE, ERROR_NO_DATA) or any other
    // failure: the stream is not written again.
    errno = EPIPE;
    return -1;
}

void ConsoleStream::watch(bool) {}
