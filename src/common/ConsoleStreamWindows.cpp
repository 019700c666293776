// SPDX-License-Identifier: MIT

#include "ConsoleStreamWindows.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <io.h>
#include <windows.h>

namespace {
constexpr int retryMs = 20;
constexpr qsizetype defaultPipeBuffer = 4096;
constexpr qsizetype smallestPiece = 256;

HANDLE handleOf(int descriptor)
{
    return HANDLE(::_get_osfhandle(descriptor));
}

// A pipe in PIPE_NOWAIT mode may take a write whole or not at all (Wine's
// do): a piece that does not fit is halved until one does, or is small.
qint64 writeSomeToPipe(HANDLE pipe, const char *data, qsizetype piece)
{
    for (;;) {
        DWORD written = 0;
        if (!::WriteFile(pipe, data, DWORD(piece), &written, nullptr)) {
            errno = EPIPE; // the reader has gone (ERROR_NO_DATA) or worse
            return -1;
        }
        if (written > 0)
            return qint64(written);
        if (piece <= smallestPiece) {
            errno = EAGAIN;
            return -1;
        }
        piece /= 2;
    }
}
} // namespace

std::unique_ptr<ConsoleStreamOutput> ConsoleStreamOutput::create(int descriptor,
                                                                 std::function<void()> writable)
{
    return std::make_unique<ConsoleStreamWindows>(descriptor, std::move(writable));
}

ConsoleStreamWindows::ConsoleStreamWindows(int descriptor, std::function<void()> writable)
    : m_descriptor(descriptor)
    , m_writable(std::move(writable))
{
    const HANDLE handle = handleOf(descriptor);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        m_usable = false;
        return;
    }
    DWORD consoleMode = 0;
    if (::GetConsoleMode(handle, &consoleMode)) {
        ::SetConsoleOutputCP(CP_UTF8);
        return;
    }
    if (::GetFileType(handle) != FILE_TYPE_PIPE)
        return;
    // The mode belongs to the pipe's end, which the program that started us
    // may share: it is given back as it was when the stream ends. A socket
    // is a "pipe" too, and refuses this; it is then written as it is.
    DWORD state = 0;
    if (!::GetNamedPipeHandleState(handle, &state, nullptr, nullptr, nullptr, nullptr, 0))
        return;
    DWORD noWait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (::SetNamedPipeHandleState(handle, &noWait, nullptr, nullptr)) {
        m_pipeModeBefore = state & (PIPE_NOWAIT | PIPE_READMODE_MESSAGE);
        m_noWaitPipe = true;
        DWORD flags = 0;
        DWORD outBuffer = 0;
        if (::GetNamedPipeInfo(handle, &flags, &outBuffer, nullptr, nullptr) && outBuffer > 0)
            m_pipeBuffer = qsizetype(outBuffer);
        else
            m_pipeBuffer = defaultPipeBuffer;
    }
}

ConsoleStreamWindows::~ConsoleStreamWindows()
{
    delete m_retry;
    if (m_noWaitPipe) {
        DWORD before = m_pipeModeBefore;
        ::SetNamedPipeHandleState(handleOf(m_descriptor), &before, nullptr, nullptr);
    }
}

qint64 ConsoleStreamWindows::writeSome(const char *data, qsizetype size)
{
    if (m_noWaitPipe)
        return writeSomeToPipe(handleOf(m_descriptor), data, std::min(size, m_pipeBuffer));
    DWORD written = 0;
    if (::WriteFile(handleOf(m_descriptor), data, DWORD(size), &written, nullptr))
        return qint64(written);
    // A reader that has gone (ERROR_BROKEN_PIPE, ERROR_NO_DATA) or any other
    // failure: the stream is not written again.
    errno = EPIPE;
    return -1;
}

void ConsoleStreamWindows::watch(bool on)
{
    if (!m_noWaitPipe)
        return;
    if (!m_retry && on && QCoreApplication::instance()) {
        m_retry = new QTimer(QCoreApplication::instance());
        m_retry->setInterval(retryMs);
        QObject::connect(m_retry, &QTimer::timeout, m_retry, [this] { m_writable(); });
    }
    // Without an event loop yet, what waits goes out with the next line.
    if (!m_retry)
        return;
    if (on && !m_retry->isActive())
        m_retry->start();
    else if (!on)
        m_retry->stop();
}

bool ConsoleStreamWindows::waitWritable(const QDeadlineTimer &deadline)
{
    // Only a pipe makes a write wait; it says nothing of its room.
    if (!m_noWaitPipe || deadline.hasExpired())
        return false;
    ::Sleep(retryMs);
    return true;
}
