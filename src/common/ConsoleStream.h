// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaObject>
#include <QPointer>

class QSocketNotifier;
class QTimer;

// One console stream (standard output or standard error) that never blocks
// the event loop. Lines go out at once while the reader keeps up; otherwise
// they wait in a bounded buffer that is written whenever the stream is
// writable. When the buffer is full, lines are dropped until it has drained,
// and then one line says how many were lost.
class ConsoleStream
{
public:
    // AtOnce writes each line as it comes; WhenIdle gathers the lines of one
    // turn of the event loop into one write, made before the loop waits.
    enum class Timing { AtOnce, WhenIdle };

    explicit ConsoleStream(int descriptor, qsizetype capacity = 256 * 1024,
                           Timing timing = Timing::AtOnce);
    // Gives what still waits a last, short chance to go out.
    ~ConsoleStream();
    ConsoleStream(const ConsoleStream &) = delete;
    ConsoleStream &operator=(const ConsoleStream &) = delete;

    // Writes the line and a newline.
    void writeLine(QByteArrayView line);

    qsizetype waitingBytes() const { return m_buffer.size() - m_sent; }

    // Writes what waits, as far as the stream takes it now.
    void flush();

private:
    // How a write that would block is kept from blocking.
    enum class Mode {
        PrivateNonBlocking, // a description of our own, opened with O_NONBLOCK
        Socket,             // send() with MSG_DONTWAIT
        Plain,              // a regular file: writes do not wait for a reader
        PolledPipeChunks,   // no private description: poll, then at most PIPE_BUF
#if defined(Q_OS_WIN)
        NoWaitPipe, // Windows: a pipe set to PIPE_NOWAIT, tried again on a timer
#endif
    };

    bool deferFlush();
    qint64 writeSome(const char *data, qsizetype size);
    void watch(bool on);

    int m_descriptor;
    bool m_ownsDescriptor = false;
    Mode m_mode = Mode::Plain;
    qsizetype m_capacity;
    QByteArray m_buffer;
    qsizetype m_sent = 0; // bytes at the front of m_buffer already written
    qint64 m_dropped = 0;
    bool m_dropping = false;
    bool m_broken = false;
    Timing m_timing;
    bool m_flushDeferred = false;
    QMetaObject::Connection m_idleFlush;
#if defined(Q_OS_WIN)
    // Windows pipes tell no one when they take more: a timer tries again.
    QPointer<QTimer> m_retry;
    unsigned long m_pipeModeBefore = 0;
    qsizetype m_pipeBuffer = 0;
#else
    QPointer<QSocketNotifier> m_notifier;
#endif
};
