// SPDX-License-Identifier: MIT

#include "RelayProcess.h"

#include "support/CommandRun.h"

#include <csignal>

RelayProcess::RelayProcess(const QProcessEnvironment &environment, const QStringList &arguments)
{
    m_process.setProcessEnvironment(environment);
    endWithTest(m_process);
    m_process.start(QStringLiteral(PORTLANTERN_RELAY_PATH), arguments);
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
    QByteArrayList all = m_output.split('\n');
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

bool RelayProcess::hasWritten(const QByteArray &line)
{
    return lines().contains(line);
}

bool RelayProcess::waitForLine(const QByteArray &line, std::chrono::milliseconds timeLimit)
{
    return waitForProcess(
        m_process, [&] { return hasWritten(line); }, timeLimit);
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
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000))
        return -1;
    collect();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}
