// SPDX-License-Identifier: MIT

#include "ProxyDriverChild.h"

#include "CommandRun.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Starts the driver with limits set inside the child, then watches it through its stderr and
// /proc. start() returns once the bound message has appeared; m_errors collects stderr there and
// in errors(), so nothing read while waiting is lost.
ProxyDriverChild::~ProxyDriverChild()
{
    stopProcess(m_process);
}

bool ProxyDriverChild::start(const QString &program, const QStringList &arguments,
                             const Setup &setup)
{
    if (setup.standardOutput < 0)
        m_process.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec. The limit, the descriptor and the death signal set
    // here carry over into the driver; setup is captured by value.
    m_process.setChildProcessModifier([setup] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setup.descriptorLimit) {
            const rlimit limit{rlim_t(setup.descriptorLimit->first),
                               rlim_t(setup.descriptorLimit->second)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (setup.standardOutput >= 0)
            ::dup2(setup.standardOutput, STDOUT_FILENO);
    });
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    return waitForProcess(
        m_process,
        [this] {
            // Searching the collected text finds the message even when it arrives in two reads.
            m_errors += m_process.readAllStandardError();
            return m_errors.contains("proxy-driver: bound");
        },
        20s);
}

std::chrono::milliseconds ProxyDriverChild::cpuTime() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
    if (!stat.open(QIODevice::ReadOnly))
        return std::chrono::milliseconds(-1);
    // The command name may itself hold spaces or parentheses, so counting starts after the last
    // closing one.
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses: utime and
    // stime are the 12th and 13th of them, in clock ticks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const long ticks = fields.value(11).toLong() + fields.value(12).toLong();
    // At 100 ticks a second, 250 ticks make 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

long ProxyDriverChild::softDescriptorLimit() const
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid()));
    if (!limits.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : limits.readAll().split('\n')) {
        // "Max open files" is 14 characters long; from "1024 524288 files" after it, the first
        // word is the soft limit.
        if (line.startsWith("Max open files"))
            return line.mid(14).simplified().split(' ').value(0).toLong();
    }
    return -1;
}

QByteArray ProxyDriverChild::errors()
{
    m_errors += m_process.readAllStandardError();
    return m_errors;
}
