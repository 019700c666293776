// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <functional>

// portlantern-relay run by a test, with its console lines collected as they
// come: this build's, or the command PORTLANTERN_RELAY_COMMAND names.
class RelayProcess
{
public:
    // Pipes: stdout and stderr are pipes, as under a service manager.
    // Terminal: both go to a terminal of their own (through script(1)), as
    // for a user at a terminal; its lines are read as stdout lines.
    enum class Output { Pipes, Terminal };

    RelayProcess(const QProcessEnvironment &environment, const QStringList &arguments,
                 Output output = Output::Pipes);
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    bool started();
    // Waits, the event loop running, until the relay has written line to
    // stdout (or stderr); false when it does not within the time limit or
    // ends first.
    bool waitForLine(const QByteArray &line,
                     std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
    bool waitForErrorLine(const QByteArray &line,
                          std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
    bool waitFor(const std::function<bool()> &done,
                 std::chrono::milliseconds timeLimit = std::chrono::seconds(30));
    bool hasWritten(const QByteArray &line);
    // Every stdout (stderr) line so far, without its line end.
    QByteArrayList lines();
    QByteArrayList errorLines();
    // What went to stdout and to stderr, for a failure message.
    QByteArray transcript();

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Sends SIGTERM and waits for the exit; the exit code, or -1 when the
    // relay did not end normally.
    int terminate();

private:
    void collect();

    QProcess m_process;
    bool m_onTerminal = false;
    QByteArray m_output;
    QByteArray m_errors;
};
