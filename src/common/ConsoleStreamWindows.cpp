// SPDX-License-Identifier: MIT

// The console on Windows: the standard handle written with WriteFile, in
// UTF-8 (the console's output code page is set to it). A console or a file
// takes each write at once. A pipe is set to PIPE_NOWAIT, so that a write
// takes what fits and never waits for the reader; Windows tells no one when
// a pipe has room again, so what waits is tried again on a short timer.

#include "ConsoleStream.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <io.h>
#include <windows.h>

namespace {
constexpr int finalDrainMs = 500;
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
        m_mode = Mode::NoWaitPipe;
        DWORD flags = 0;
        DWORD outBuffer = 0;
        if (::GetNamedPipeInfo(handle, &flags, &outBuffer, nullptr, nullptr) && outBuffer > 0)
            m_pipeBuffer = qsizetype(outBuffer);
        else
            m_pipeBuffer = defaultPipeBuffer;
    }
}

ConsoleStream::~ConsoleStream()
{
    QObject::disconnect(m_idleFlush);
    delete m_retry;
    const QDeadlineTimer deadline(finalDrainMs);
    flush();
    while (m_mode == Mode::NoWaitPipe && !m_broken && (waitingBytes() > 0 || m_dropping) &&
           !deadline.hasExpired()) {
        ::Sleep(retryMs);
        flush();
    }
    if (m_mode == Mode::NoWaitPipe) {
        DWORD before = m_pipeModeBefore;
        ::SetNamedPipeHandleState(handleOf(m_descriptor), &before, nullptr, nullptr);
    }
}

qint64 ConsoleStream::writeSome(const char *data, qsizetype size)
{
    if (m_mode == Mode::NoWaitPipe)
        return writeSomeToPipe(handleOf(m_descriptor), data, std::min(size, m_pipeBuffer));
    DWORD written = 0;
    if (::WriteFile(handleOf(m_descriptor), data, DWORD(size), &written, nullptr))
        return qint64(written);
    // A reader that has gone (ERROR_BROKEN_PIPE, ERROR_NO_DATA) or any other
    // failure: the stream is not written again.
    errno = EPIPE;
    return -1;
}

void ConsoleStream::watch(bool on)
{
    if (m_mode != Mode::NoWaitPipe)
        return;
    if (!m_retry && on && QCoreApplication::instance()) {
        m_retry = new QTimer(QCoreApplication::instance());
        m_retry->setInterval(retryMs);
        QObject::connect(m_retry, &QTimer::timeout, m_retry, [this] { flush(); });
    }
    // Without an event loop yet, what waits goes out with the next line.
    if (!m_retry)
        return;
    if (on && !m_retry->isActive())
        m_retry->start();
    else if (!on)
        m_retry->stop();
}
