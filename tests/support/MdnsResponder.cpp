// SPDX-License-Identifier: MIT

#include "MdnsResponder.h"

#include "CommandRun.h"

#include <chrono>

using namespace std::chrono_literals;

MdnsResponder::MdnsResponder(QString name, QString address, bool goodbye)
    : m_name(std::move(name))
    , m_address(std::move(address))
    , m_goodbye(goodbye)
{
}

MdnsResponder::~MdnsResponder()
{
    stop();
}

std::optional<QString> MdnsResponder::start(quint16 port)
{
    stop();
    m_announcedAt = 0;
    QStringList arguments{QStringLiteral("--name"),    m_name,
                          QStringLiteral("--address"), m_address,
                          QStringLiteral("--port"),    QString::number(port)};
    if (m_goodbye)
        arguments << QStringLiteral("--goodbye");
    endWithTest(m_process);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(MDNS_RESPONDER_PATH), arguments);
    QByteArray output;
    waitForProcess(
        m_process,
        [&] {
            output += m_process.readAllStandardOutput();
            return output.contains("announced ");
        },
        10s);
    m_port = 0;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("http "))
            m_port = quint16(line.mid(5).toUInt());
        else if (line.startsWith("announced "))
            m_announcedAt = line.mid(10).toDouble();
    }
    if (m_port == 0 || !output.contains("announced ")) {
        stop();
        return QStringLiteral("mdns-responder did not start: ") + m_process.errorString() +
               QLatin1Char(' ') + QString::fromLocal8Bit(output);
    }
    return std::nullopt;
}

void MdnsResponder::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        stopProcess(m_process);
}
