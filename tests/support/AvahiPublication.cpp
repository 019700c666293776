// SPDX-License-Identifier: MIT

#include "AvahiPublication.h"

#include "CommandRun.h"

AvahiPublication::AvahiPublication(const QProcessEnvironment &environment, const QString &name,
                                   const QString &type, quint16 port, const QStringList &txt)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    endWithTest(m_process);
    m_process.start(QStringLiteral("avahi-publish-service"),
                    QStringList{name, type, QString::number(port)} + txt);
}

AvahiPublication::~AvahiPublication()
{
    stop();
}

std::optional<QString> AvahiPublication::waitEstablished(std::chrono::milliseconds timeLimit)
{
    if (!m_process.waitForStarted(5000))
        return QStringLiteral("avahi-publish-service did not start: ") + m_process.errorString();
    const auto established = [this] {
        m_output += m_process.readAllStandardOutput();
        return m_output.contains("Established under name");
    };
    if (waitForProcess(m_process, established, timeLimit))
        return std::nullopt;
    return QStringLiteral("avahi-publish-service did not establish the service: ") +
           QString::fromLocal8Bit(m_output);
}

QString AvahiPublication::establishedName() const
{
    static const QByteArray marker = "Established under name '";
    const qsizetype start = m_output.lastIndexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    const qsizetype end = m_output.indexOf('\'', from);
    return end < 0 ? QString() : QString::fromUtf8(m_output.mid(from, end - from));
}

void AvahiPublication::stop()
{
    stopProcess(m_process);
}
