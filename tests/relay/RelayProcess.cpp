// SPDX-License-Identifier: MIT

#include "RelayProcess.h"

#include "support/CommandRun.h"

#include <QFile>

#include <csignal>

namespace {

QByteArrayList splitLines(const QByteArray &text)
{
    QByteArrayList all = text.split('\n');
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    // A terminal ends its lines with CR LF.
    for (QByteArray &line : all) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return all;
}

QString shellQuoted(const QString &word)
{
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

RelayProcess::RelayProcess(const QProcessEnvironment &environment, const QStringList &arguments,
                           Output output)
{
    m_process.setProcessEnvironment(environment);
    endWithTest(m_process);
    // Another build's relay can stand in, such as the Windows one under Wine.
    const QString relay =
        qEnvironmentVariable("PORTLANTERN_RELAY_COMMAND", QStringLiteral(PORTLANTERN_RELAY_PATH));
    m_onTerminal = output == Output::Terminal;
    if (!m_onTerminal) {
        m_process.start(relay, arguments);
        return;
    }
    // exec: the relay itself takes the terminal's signals and gives script
    // its exit status.
    QString command = QStringLiteral("exec ") + shellQuoted(relay);
    for (const QString &argument : arguments)
        command += QLatin1Char(' ') + shellQuoted(argument);
    m_process.start(QStringLiteral("script"),
                    {QStringLiteral("-qefc"), command, QStringLiteral("/dev/null")});
}

RelayProcess::~RelayProcess()
{
    stopProcess(m_process);
}

bool RelayProcess::started()
{
    return m_process.waitForStarted(10000);
}

void RelayProcess::collect()
{
    m_output += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
}

QByteArrayList RelayProcess::lines()
{
    collect();
    return splitLines(m_output);
}

QByteArrayList RelayProcess::errorLines()
{
    collect();
    return splitLines(m_errors);
}

bool RelayProcess::hasWritten(const QByteArray &line)
{
    return lines().contains(line);
}

bool RelayProcess::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeLimit)
{
    return waitForProcess(m_process, done, timeLimit);
}

bool RelayProcess::waitForLine(const QByteArray &line, std::chrono::milliseconds timeLimit)
{
    return waitFor([&] { return hasWritten(line); }, timeLimit);
}

bool RelayProcess::waitForErrorLine(const QByteArray &line, std::chrono::milliseconds timeLimit)
{
    return waitFor([&] { return errorLines().contains(line); }, timeLimit);
}

QByteArray RelayProcess::transcript()
{
    collect();
    return "stdout:\n" + m_output + "stderr:\n" + m_errors;
}

int RelayProcess::terminate()
{
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    pid_t relay = pid_t(m_process.processId());
    // On a terminal the relay is script's one child; script itself would
    // end it with SIGKILL after a while.
    if (m_onTerminal) {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(relay));
        if (!children.open(QIODevice::ReadOnly))
            return -1;
        relay = pid_t(children.readAll().trimmed().split(' ').first().toInt());
        if (relay <= 0)
            return -1;
    }
    ::kill(relay, SIGTERM);
    if (!m_process.waitForFinished(10000))
        return -1;
    collect();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}
