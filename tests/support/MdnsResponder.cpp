// SPDX-License-Identifier: MIT

#include "MdnsResponder.h"

#include "CommandRun.h"

#include <chrono>

using namespace std::chrono_literals;

// Runs the mdns-responder program as a child process and learns its port and times from the lines
// it prints. start() clears the state of an earlier run, launches the program and waits on
// readOutput() until the needed lines have come. m_output keeps the whole text and m_parsed marks
// where the next unread line begins, so repeated reads handle a line once.
MdnsResponder::MdnsResponder(QString name, QString address, bool goodbye, Kind kind)
    : m_name(std::move(name))
    , m_address(std::move(address))
    , m_goodbye(goodbye)
    , m_kind(kind)
{
}

MdnsResponder::~MdnsResponder()
{
    stop();
}

std::optional<QString> MdnsResponder::start(quint16 port)
{
    // Stopping reads the last output of the old run, so the fields are cleared only afterwards.
    stop();
    m_output.clear();
    m_parsed = 0;
    m_port = 0;
    m_announcedAt = m_readyAt = 0;
    m_answeredAt.reset();
    QStringList arguments{QStringLiteral("--name"), m_name, QStringLiteral("--port"),
                          QString::number(port)};
    if (m_kind == Kind::AnswerOnly)
        arguments << QStringLiteral("--answer-only");
    if (!m_address.isEmpty())
        arguments << QStringLiteral("--address") << m_address;
    if (m_goodbye)
        arguments << QStringLiteral("--goodbye");
    endWithTest(m_process);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(MDNS_RESPONDER_PATH), arguments);
    const auto started = [this] {
        readOutput();
        // The port alone is not enough: the kind decides which time must have arrived as well.
        return m_port != 0 && (m_kind == Kind::Announcing ? m_announcedAt : m_readyAt) != 0;
    };
    if (!waitForProcess(m_process, started, 10s)) {
        // Taken before stop(), so the message shows what had been printed when the wait ended.
        const QString output = QString::fromLocal8Bit(m_output);
        stop();
        return QStringLiteral("mdns-responder did not start: ") + m_process.errorString() +
               QLatin1Char(' ') + output;
    }
    return std::nullopt;
}

void MdnsResponder::readOutput()
{
    m_output += m_process.readAllStandardOutput();
    // Whole lines only; a partial one waits for the rest.
    qsizetype end;
    while ((end = m_output.indexOf('\n', m_parsed)) >= 0) {
        const QByteArray line = m_output.mid(m_parsed, end - m_parsed);
        m_parsed = end + 1;
        // The prefix with its space is cut off: "http 8080" leaves 8080 from position 5.
        if (line.startsWith("http "))
            m_port = quint16(line.mid(5).toUInt());
        else if (line.startsWith("announced "))
            m_announcedAt = line.mid(10).toDouble();
        else if (line.startsWith("ready "))
            m_readyAt = line.mid(6).toDouble();
        else if (line.startsWith("answered "))
            m_answeredAt = line.mid(9).toDouble();
    }
}

std::optional<double> MdnsResponder::answeredAt()
{
    readOutput();
    return m_answeredAt;
}

void MdnsResponder::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Five seconds for the clean exit, then stopProcess takes over.
    if (!m_process.waitForFinished(5000))
        stopProcess(m_process);
    // Lines printed while it was ending still count.
    readOutput();
}

void MdnsResponder::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}
