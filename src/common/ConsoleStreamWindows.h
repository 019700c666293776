// SPDX-License-Identifier: MIT

#pragma once

#include "common/ConsoleStreamOutput.h"

#include <QPointer>

class QTimer;

// The console on Windows: the standard handle written with WriteFile, in
// UTF-8 (the console's output code page is set to it). A console or a file
// takes each write at once. A pipe is set to PIPE_NOWAIT, so that a write
// takes what fits and never waits for the reader; Windows tells no one when
// a pipe has room again, so what waits is tried again on a short timer.
class ConsoleStreamWindows : public ConsoleStreamOutput
{
public:
    ConsoleStreamWindows(int descriptor, std::function<void()> writable);
    ~ConsoleStreamWindows() override;

    bool usable() const override { return m_usable; }
    qint64 writeSome(const char *data, qsizetype size) override;
    void watch(bool on) override;
    bool waitWritable(const QDeadlineTimer &deadline) override;

private:
    int m_descriptor;
    bool m_usable = true;
    bool m_noWaitPipe = false;
    unsigned long m_pipeModeBefore = 0;
    qsizetype m_pipeBuffer = 0;
    std::function<void()> m_writable;
    QPointer<QTimer> m_retry;
};
