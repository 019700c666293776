// SPDX-License-Identifier: MIT

#include "PrivateBus.h"

#include "CommandRun.h"

#include <QFile>

#include <chrono>
#include <unistd.h>

using namespace std::chrono_literals;

// Runs a dbus-daemon for one test on a socket in a temporary directory. start() writes the
// configuration, launches the daemon and sets the address once the daemon has printed its own;
// stop() ends it and clears the address. The directory member is declared before the process, so
// it is removed last.
PrivateBus::PrivateBus()
    : m_dir(QDir::tempPath() + QStringLiteral("/portlantern-bus-XXXXXX"))
{
}

PrivateBus::~PrivateBus()
{
    stop();
}

std::optional<QString> PrivateBus::start()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary directory for the bus: ") + m_dir.errorString();
    // Socket and configuration share the directory and are removed with it.
    const QString socket = m_dir.filePath(QStringLiteral("bus"));
    // The directory is the test user's alone (QTemporaryDir makes it 0700), so
    // the open policy reaches no one else.
    const QString config = QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="%2"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
                               .arg(socket.toHtmlEscaped())
                               .arg(::geteuid());
    QFile file(m_dir.filePath(QStringLiteral("bus.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return QStringLiteral("cannot write the bus configuration: ") + file.errorString();
    // Closing flushes the text to disk, so the daemon reads a complete file.
    file.close();

    endWithTest(m_daemon);
    // With --nofork the daemon stays the process that m_daemon controls, and --print-address=1
    // sends the address to its standard output.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + file.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // The address is printed once the bus listens.
    QByteArray printed;
    waitForProcess(
        m_daemon,
        [&] {
            // The line may come in pieces, so they are collected until a newline shows up.
            printed += m_daemon.readAllStandardOutput();
            return printed.contains('\n');
        },
        10s);
    // The newline decides, not the result of the wait.
    if (!printed.contains('\n')) {
        // Read before stop(), while the failed run's messages are still at hand.
        const QString errors = QString::fromLocal8Bit(m_daemon.readAllStandardError());
        stop();
        return QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString() +
               QLatin1Char(' ') + errors;
    }
    m_address = QStringLiteral("unix:path=") + socket;
    return std::nullopt;
}

void PrivateBus::stop()
{
    stopProcess(m_daemon);
    m_address.clear();
}

QProcessEnvironment PrivateBus::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces a system bus address inherited from the test's own environment.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    return environment;
}
