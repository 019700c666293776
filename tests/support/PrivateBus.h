// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <optional>

// A D-Bus message bus of the test's own, on a unix socket in a private
// directory. Any process of the test's user may own names and talk on it.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts dbus-daemon and waits until it listens; the error when it does not.
    std::optional<QString> start();
    void stop();

    // "unix:path=...", for QDBusConnection::connectToBus and for
    // DBUS_SYSTEM_BUS_ADDRESS.
    QString address() const { return m_address; }
    // The system environment with this bus as the system bus.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};
