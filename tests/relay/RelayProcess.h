// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>

// portlantern-relay run by a test, with its console lines collected as they
// come.
class RelayProcess
{
public:
    RelayProcess(const QProcessEnvironment &environment, const QStringList &arguments);
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    bool started();
    // Waits, the event loop running, until the relay has written line; false
    // when it does not within the time limit or ends first.
    bool waitForLine(const QByteArray &line,
                     std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
    bool hasWritten(const QByteArray &line);
    // Every stdout line so far, and what went to stderr, for a failure message.
    QByteArrayList lines();
    QByteArray transcript();

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Sends SIGTERM and waits for the exit; the exit code, or -1 when the
    // relay did not end normally.
    int terminate();

private:
    void collect();

    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};
