// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaObject>

#include <memory>

class ConsoleStreamOutput;

// One console stream (standard output or standard error) that never blocks
// the event loop. Lines go out at once while the reader keeps up; otherwise
// they wait in a bounded buffer that is written whenever the stream is
// writable. When the buffer is full, lines are dropped until it has drained,
// and then one line says how many were lost. How the bytes reach the system
// without blocking is the platform's (ConsoleStreamOutput.h).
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
    bool deferFlush();
    void watch(bool on);

    std::unique_ptr<ConsoleStreamOutput> m_output;
    qsizetype m_capacity;
    QByteArray m_buffer;
    qsizetype m_sent = 0; // bytes at the front of m_buffer already written
    qint64 m_dropped = 0;
    bool m_dropping = false;
    bool m_broken = false;
    bool m_ending = false; // in the destructor: no more watching
    Timing m_timing;
    bool m_flushDeferred = false;
    QMetaObject::Connection m_idleFlush;
};
