// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiPublication.h"
#include "CommandRun.h"
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

// A small network of the test's own for real DNS-SD: two network namespaces
// joined by a veth pair (10.213.N.1/24 in the first, 10.213.N.2/24 in the
// peer), a private D-Bus system bus, and avahi-daemon in the first namespace,
// bound to its veth end only. Multicast DNS never leaves the pair. Needs root.
// The peer can be another host on the LAN: startPeerDaemon() gives it an
// avahi-daemon of its own, on a bus of its own, that announces to the first.
// Everything is removed again by the destructor, and on a failed start.
class AvahiNamespace
{
public:
    AvahiNamespace();
    ~AvahiNamespace();
    AvahiNamespace(const AvahiNamespace &) = delete;
    AvahiNamespace &operator=(const AvahiNamespace &) = delete;

    // Why this machine cannot run the fixture (not root, no `ip netns`, a
    // program missing), or empty when it can.
    static QString unavailableReason();

    // Makes the namespaces, the bus and the daemon; the error when it fails.
    std::optional<QString> start();
    // Stops the daemon alone, or starts it again, waiting until it serves.
    void stopDaemon();
    std::optional<QString> startDaemon();
    // Restarts the private bus itself at the same address, as a restart of
    // the system's D-Bus daemon does, and avahi-daemon after it.
    std::optional<QString> restartBus();

    QString busAddress() const { return m_bus.address(); }
    // The system environment with the private bus as the system bus.
    QProcessEnvironment busEnvironment() const { return m_bus.environment(); }
    // The same for the peer's bus, once startPeerDaemon() has made it.
    QProcessEnvironment peerBusEnvironment() const { return m_peerBus.environment(); }
    // The daemon's host name; services resolve to it with ".local" appended.
    QString hostName() const { return m_hostName; }

    QString namespaceName() const { return m_namespace; }
    QString interfaceName() const { return m_interface; }
    QString address() const { return m_address; }
    QString peerNamespaceName() const { return m_peerNamespace; }
    QString peerInterfaceName() const { return m_peerInterface; }
    QString peerAddress() const { return m_peerAddress; }

    // Announces a service through the daemon; it stays until the handle is
    // stopped or gone. Call waitEstablished() on it to wait for the daemon.
    std::unique_ptr<AvahiPublication> publish(const QString &name, const QString &type,
                                              quint16 port, const QStringList &txt = {}) const;

    // Starts avahi-daemon in the peer namespace, bound to the peer's veth end,
    // and waits until it serves; the error when it does not.
    std::optional<QString> startPeerDaemon();
    // Announces a service from the peer, as another host on the network does.
    std::unique_ptr<AvahiPublication> publishFromPeer(const QString &name, const QString &type,
                                                      quint16 port,
                                                      const QStringList &txt = {}) const;

    // A command line that runs command inside the namespace or the peer.
    QStringList inNamespace(const QStringList &command) const;
    QStringList inPeer(const QStringList &command) const;
    // Runs command inside the peer namespace, the event loop running meanwhile.
    CommandResult runInPeer(const QStringList &command,
                            std::chrono::milliseconds timeLimit = std::chrono::seconds(20)) const;
    // Runs `ip` with args, e.g. {"-n", namespaceName(), "addr", "del", ...}.
    std::optional<QString> ip(const QStringList &args) const;

private:
    void tearDown();
    std::optional<QString> makeNetwork();
    // Runs avahi-daemon in a network namespace on one interface, with its
    // own run directory under the fixture's, talking on bus.
    std::optional<QString> startDaemonIn(QProcess &daemon, const QString &space,
                                         const QString &interface, const QString &hostName,
                                         const PrivateBus &bus, const QString &busConnectionName);
    std::optional<QString> waitUntilDaemonServes(QProcess &daemon, const PrivateBus &bus,
                                                 const QString &busConnectionName);

    QString m_namespace, m_interface, m_address;
    QString m_peerNamespace, m_peerInterface, m_peerAddress;
    QString m_hostName;
    bool m_namespaceMade = false;
    bool m_peerNamespaceMade = false;

    QTemporaryDir m_dir;
    PrivateBus m_bus;
    QString m_busConnectionName;
    QProcess m_daemon;

    PrivateBus m_peerBus;
    QString m_peerBusConnectionName;
    QProcess m_peerDaemon;
};

// In a test function: a fixture that cannot run here skips the test, except
// under CI=true, where everything has to run and the test fails instead.
#define SKIP_UNLESS_CI(reason)                                                                     \
    do {                                                                                           \
        const QString skipReason_ = (reason);                                                      \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                   \
            QFAIL(qPrintable(skipReason_ + QStringLiteral(" (CI=true: cannot skip)")));            \
        QSKIP(qPrintable(skipReason_));                                                            \
    } while (false)
