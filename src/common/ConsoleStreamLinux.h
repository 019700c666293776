// SPDX-License-Identifier: MIT

#pragma once

#include "common/ConsoleStreamOutput.h"

#include <QPointer>

class QSocketNotifier;

// The console on Linux: a description of our own opened non-blocking, or
// sockets and pipes written so that a slow reader never blocks the loop.
class ConsoleStreamLinux : public ConsoleStreamOutput
{
public:
    ConsoleStreamLinux(int descriptor, std::function<void()> writable);
    ~ConsoleStreamLinux() override;

    bool usable() const override { return m_usable; }
    qint64 writeSome(const char *data, qsizetype size) override;
    void watch(bool on) override;
    bool waitWritable(const QDeadlineTimer &deadline) override;

private:
    // How a write that would block is kept from blocking.
    enum class Mode {
        PrivateNonBlocking, // a description of our own, opened with O_NONBLOCK
        Socket,             // send() with MSG_DONTWAIT
        Plain,              // a regular file: writes do not wait for a reader
        PolledPipeChunks,   // no private description: poll, then at most PIPE_BUF
    };

    int m_descriptor;
    bool m_usable = true;
    bool m_ownsDescriptor = false;
    Mode m_mode = Mode::Plain;
    std::function<void()> m_writable;
    QPointer<QSocketNotifier> m_notifier;
};
