// SPDX-License-Identifier: MIT

#include "PacketCapture.h"

#include "support/CommandRun.h"

#include <QFile>
#include <QtEndian>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;

PacketCapture::PacketCapture(QStringList prefix, QString interface)
    : m_prefix(std::move(prefix))
    , m_interface(std::move(interface))
{
}

PacketCapture::~PacketCapture()
{
    stopProcess(m_process);
}

std::optional<QString> PacketCapture::start()
{
    // -U writes each packet as it comes; -Z root keeps the right to write
    // into the test's own folder.
    const QStringList command =
        m_prefix +
        QStringList{QStringLiteral("tcpdump"),      QStringLiteral("-U"),
                    QStringLiteral("-Z"),           QStringLiteral("root"),
                    QStringLiteral("-i"),           m_interface,
                    QStringLiteral("-w"),           m_dir.filePath(QStringLiteral("capture")),
                    QStringLiteral("udp port 5353")};
    endWithTest(m_process);
    m_process.start(command.first(), command.mid(1));
    QByteArray said;
    if (waitForProcess(
            m_process,
            [&] {
                said += m_process.readAllStandardError();
                return said.contains("listening on");
            },
            10s))
        return std::nullopt;
    return QStringLiteral("tcpdump did not start: ") + QString::fromLocal8Bit(said);
}

QList<PacketCapture::Datagram> PacketCapture::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_process.processId()), SIGINT);
        m_process.waitForFinished(5000);
    }
    stopProcess(m_process);
    return datagrams();
}

QList<PacketCapture::Datagram> PacketCapture::datagrams() const
{
    QFile file(m_dir.filePath(QStringLiteral("capture")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    QList<Datagram> datagrams;
    // The classic pcap format, as tcpdump writes it on this machine (little
    // endian, microseconds), over Ethernet frames.
    if (data.size() < 24 || qFromLittleEndian<quint32>(data.constData()) != 0xa1b2c3d4 ||
        qFromLittleEndian<quint32>(data.constData() + 20) != 1)
        return {};
    const auto byte = [&](qsizetype at) { return quint8(data[at]); };
    qsizetype at = 24;
    while (at + 16 <= data.size()) {
        const double time = qFromLittleEndian<quint32>(data.constData() + at) +
                            qFromLittleEndian<quint32>(data.constData() + at + 4) / 1e6;
        const qsizetype length = qFromLittleEndian<quint32>(data.constData() + at + 8);
        const qsizetype frame = at + 16;
        at = frame + length;
        if (at > data.size() || length < 14 + 20 + 8)
            break;
        if (qFromBigEndian<quint16>(data.constData() + frame + 12) != 0x0800)
            continue;
        const qsizetype ip = frame + 14;
        const qsizetype headerLength = (byte(ip) & 0x0f) * 4;
        if (byte(ip + 9) != 17 || ip + headerLength + 8 > at)
            continue;
        const qsizetype udp = ip + headerLength;
        const qsizetype udpLength = qFromBigEndian<quint16>(data.constData() + udp + 4);
        if (udpLength < 8 || udp + udpLength > at)
            continue;
        Datagram datagram;
        datagram.time = time;
        datagram.source = QHostAddress(qFromBigEndian<quint32>(data.constData() + ip + 12));
        datagram.destination = QHostAddress(qFromBigEndian<quint32>(data.constData() + ip + 16));
        datagram.sourcePort = qFromBigEndian<quint16>(data.constData() + udp);
        datagram.destinationPort = qFromBigEndian<quint16>(data.constData() + udp + 2);
        datagram.payload = data.mid(udp + 8, udpLength - 8);
        datagrams << datagram;
    }
    return datagrams;
}
