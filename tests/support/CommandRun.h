// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QProcess;

// What a harness command did.
struct CommandResult
{
    bool finished = false; // ran to its end within the time limit
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;

    bool succeeded() const { return finished && exitCode == 0; }
    // The command, its exit and its output, for a failure message.
    QString describe(const QStringList &command) const;
};

// Runs a harness command to its end. The event loop keeps running meanwhile,
// so the program under test can answer the command.
CommandResult
runCommand(const QStringList &command,
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
           std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

// Spins the event loop until done() holds, the process exits, or the time
// limit passes; true when done() holds.
bool waitForProcess(QProcess &process, const std::function<bool()> &done,
                    std::chrono::milliseconds timeLimit);

// Asks a harness process to end, and kills it if it does not.
void stopProcess(QProcess &process);

// Harness processes die with the test, even when the test itself crashes.
void endWithTest(QProcess &process);
