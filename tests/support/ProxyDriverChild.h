// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// proxy-driver as a child process of the test, with the descriptor limit and
// the standard output the test gives it; it dies with the test.
class ProxyDriverChild
{
public:
    struct Setup
    {
        // Soft and hard RLIMIT_NOFILE of the child.
        std::optional<std::pair<long, long>> descriptorLimit;
        // The child's standard output goes to this descriptor instead of the
        // test, which then cannot read it.
        int standardOutput = -1;
    };

    ProxyDriverChild() = default;
    ~ProxyDriverChild();

    // Starts the driver and waits until it has bound its listener; false, with
    // what it wrote on stderr in errors(), when it does not.
    bool start(const QString &program, const QStringList &arguments, const Setup &setup);

    qint64 pid() const { return m_process.processId(); }
    // CPU time, user and system, that the child has used so far, from /proc.
    std::chrono::milliseconds cpuTime() const;
    // The soft descriptor limit in force in the child, from /proc.
    long softDescriptorLimit() const;
    QByteArray errors();
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_errors;
};
