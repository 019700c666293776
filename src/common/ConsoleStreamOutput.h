// SPDX-License-Identifier: MIT

#pragma once

#include <QDeadlineTimer>
#include <QtGlobal>

#include <functional>
#include <memory>

// How one console stream's bytes reach the system without blocking the
// event loop; one per platform, made by create() in that platform's file.
// Linux (ConsoleStreamLinux): a description of our own opened non-blocking,
// or sockets and pipes written so that a slow reader never blocks.
// Windows (ConsoleStreamWindows): WriteFile in UTF-8; a pipe set to
// PIPE_NOWAIT, tried again on a short timer.
class ConsoleStreamOutput
{
public:
    // writable is called when the stream, watched, can take more.
    static std::unique_ptr<ConsoleStreamOutput> create(int descriptor,
                                                       std::function<void()> writable);

    virtual ~ConsoleStreamOutput() = default;

    // False when the descriptor is no stream that can be written.
    virtual bool usable() const = 0;
    // Writes what the stream takes now; -1 with errno EAGAIN when it takes
    // nothing, another errno when it will never take more.
    virtual qint64 writeSome(const char *data, qsizetype size) = 0;
    // Calls writable while on and the stream can take more.
    virtual void watch(bool on) = 0;
    // At the end: waits, at most until deadline, until the stream can take
    // more; false when it cannot.
    virtual bool waitWritable(const QDeadlineTimer &deadline) = 0;
};
