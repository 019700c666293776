// SPDX-License-Identifier: MIT

#include "CommandRun.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

QString CommandResult::describe(const QStringList &command) const
{
    const QString outcome = finished ? QStringLiteral("exited with %1").arg(exitCode)
                                     : QStringLiteral("did not finish");
    return QStringLiteral("`%1` %2: %3%4")
        .arg(command.join(QLatin1Char(' ')), outcome, QString::fromLocal8Bit(output),
             QString::fromLocal8Bit(errors))
        .trimmed();
}

bool waitForProcess(QProcess &process, const std::function<bool()> &done,
                    std::chrono::milliseconds timeLimit)
{
    const QDeadlineTimer deadline(timeLimit);
    QEventLoop loop;
    const auto check = [&] {
        if (done() || process.state() == QProcess::NotRunning || deadline.hasExpired())
            loop.quit();
    };
    // Output and exit wake the check at once; the tick covers conditions
    // that depend on other events.
    QObject::connect(&process, &QProcess::finished, &loop, check);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, check);
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, check);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, check);
    if (!done() && process.state() != QProcess::NotRunning) {
        tick.start(20);
        loop.exec();
    }
    return done();
}

void endWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

CommandResult runCommand(const QStringList &command, const QProcessEnvironment &environment,
                         std::chrono::milliseconds timeLimit)
{
    CommandResult result;
    if (command.isEmpty())
        return result;
    QProcess process;
    process.setProcessEnvironment(environment);
    endWithTest(process);
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted(5000)) {
        result.errors = process.errorString().toLocal8Bit();
        return result;
    }
    process.closeWriteChannel();
    waitForProcess(
        process, [&] { return process.state() == QProcess::NotRunning; }, timeLimit);
    if (process.state() != QProcess::NotRunning) {
        stopProcess(process);
        result.output = process.readAllStandardOutput();
        result.errors = process.readAllStandardError();
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}
