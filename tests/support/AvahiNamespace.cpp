// SPDX-License-Identifier: MIT

#include "AvahiNamespace.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <atomic>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QStringList systemPaths{QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/sbin"),
                              QStringLiteral("/sbin"),           QStringLiteral("/usr/local/bin"),
                              QStringLiteral("/usr/bin"),        QStringLiteral("/bin")};

QString program(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, systemPaths) : found;
}

QString ipProgram()
{
    static const QString path = program(QStringLiteral("ip"));
    return path;
}

// Keeps the event loop running for a moment between two polls.
void pause(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

constexpr int avahiServerRunning = 2; // AVAHI_SERVER_RUNNING

} // namespace

AvahiNamespace::AvahiNamespace()
    : m_dir(QDir::tempPath() + QStringLiteral("/portlantern-avahi-XXXXXX"))
{
    static std::atomic<int> made{0};
    const int serial = ++made;
    const QString pid = QString::number(::getpid());
    const QString stem = QStringLiteral("pl-%1-%2").arg(pid).arg(serial);
    m_namespace = stem + QStringLiteral("-a");
    m_peerNamespace = stem + QStringLiteral("-b");
    // Interface names are at most 15 characters.
    m_interface = QStringLiteral("pl%1-%2a").arg(pid).arg(serial);
    m_peerInterface = QStringLiteral("pl%1-%2b").arg(pid).arg(serial);
    const int subnet = int((::getpid() + serial) % 254) + 1;
    m_address = QStringLiteral("10.213.%1.1").arg(subnet);
    m_peerAddress = QStringLiteral("10.213.%1.2").arg(subnet);
    m_hostName = stem;
    m_busConnectionName = QStringLiteral("avahi-namespace-") + stem;
    m_peerBusConnectionName = m_busConnectionName + QStringLiteral("-peer");
}

AvahiNamespace::~AvahiNamespace()
{
    tearDown();
}

QString AvahiNamespace::unavailableReason()
{
    static const QString reason = [] {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for network namespaces");
        for (const char *name : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish-service"}) {
            if (program(QString::fromLatin1(name)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(name));
        }
        const QString probe = QStringLiteral("pl-%1-probe").arg(::getpid());
        const QStringList add{ipProgram(), QStringLiteral("netns"), QStringLiteral("add"), probe};
        const CommandResult made = runCommand(add);
        if (!made.succeeded())
            return QStringLiteral("`ip netns` is not available: ") + made.describe(add);
        runCommand({ipProgram(), QStringLiteral("netns"), QStringLiteral("delete"), probe});
        return QString();
    }();
    return reason;
}

std::optional<QString> AvahiNamespace::ip(const QStringList &args) const
{
    const QStringList command = QStringList{ipProgram()} + args;
    const CommandResult result = runCommand(command);
    if (result.succeeded())
        return std::nullopt;
    return result.describe(command);
}

QStringList AvahiNamespace::inNamespace(const QStringList &command) const
{
    return QStringList{ipProgram(), QStringLiteral("netns"), QStringLiteral("exec"), m_namespace} +
           command;
}

QStringList AvahiNamespace::inPeer(const QStringList &command) const
{
    return QStringList{ipProgram(), QStringLiteral("netns"), QStringLiteral("exec"),
                       m_peerNamespace} +
           command;
}

CommandResult AvahiNamespace::runInPeer(const QStringList &command,
                                        std::chrono::milliseconds timeLimit) const
{
    return runCommand(inPeer(command), QProcessEnvironment::systemEnvironment(), timeLimit);
}

std::unique_ptr<AvahiPublication> AvahiNamespace::publish(const QString &name, const QString &type,
                                                          quint16 port,
                                                          const QStringList &txt) const
{
    return std::make_unique<AvahiPublication>(busEnvironment(), name, type, port, txt);
}

std::optional<QString> AvahiNamespace::start()
{
    std::optional<QString> error;
    if (!m_dir.isValid())
        error = QStringLiteral("no temporary directory: ") + m_dir.errorString();
    if (!error)
        error = makeNetwork();
    if (!error)
        error = m_bus.start();
    if (!error)
        error = startDaemon();
    if (error)
        tearDown();
    return error;
}

std::optional<QString> AvahiNamespace::makeNetwork()
{
    const QString netns = QStringLiteral("netns");
    // A namespace under this process's number can only be the leftover of an
    // earlier process that had the number and was killed before its teardown.
    for (const QString &space : {m_namespace, m_peerNamespace})
        runCommand({ipProgram(), netns, QStringLiteral("delete"), space});
    if (auto error = ip({netns, QStringLiteral("add"), m_namespace}))
        return error;
    m_namespaceMade = true;
    if (auto error = ip({netns, QStringLiteral("add"), m_peerNamespace}))
        return error;
    m_peerNamespaceMade = true;

    const QString n = QStringLiteral("-n");
    const QStringList steps[] = {
        {n, m_namespace, QStringLiteral("link"), QStringLiteral("add"), m_interface,
         QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
         QStringLiteral("name"), m_peerInterface, netns, m_peerNamespace},
        {n, m_namespace, QStringLiteral("addr"), QStringLiteral("add"),
         m_address + QStringLiteral("/24"), QStringLiteral("dev"), m_interface},
        {n, m_peerNamespace, QStringLiteral("addr"), QStringLiteral("add"),
         m_peerAddress + QStringLiteral("/24"), QStringLiteral("dev"), m_peerInterface},
    };
    for (const QStringList &step : steps) {
        if (auto error = ip(step))
            return error;
    }
    // The link-local IPv6 addresses need no duplicate detection on a pair
    // of our own; without it they are usable as soon as the links are up.
    for (const auto &[space, interface] :
         {std::pair{m_namespace, m_interface}, std::pair{m_peerNamespace, m_peerInterface}}) {
        runCommand({ipProgram(), netns, QStringLiteral("exec"), space, QStringLiteral("sh"),
                    QStringLiteral("-c"), QStringLiteral("echo 0 > \"$1\""), QStringLiteral("sh"),
                    QStringLiteral("/proc/sys/net/ipv6/conf/%1/accept_dad").arg(interface)});
    }
    const QStringList links[] = {
        {n, m_namespace, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
         QStringLiteral("up")},
        {n, m_peerNamespace, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
         QStringLiteral("up")},
        {n, m_namespace, QStringLiteral("link"), QStringLiteral("set"), m_interface,
         QStringLiteral("up")},
        {n, m_peerNamespace, QStringLiteral("link"), QStringLiteral("set"), m_peerInterface,
         QStringLiteral("up")},
    };
    for (const QStringList &step : links) {
        if (auto error = ip(step))
            return error;
    }
    return std::nullopt;
}

std::optional<QString> AvahiNamespace::startDaemon()
{
    stopDaemon();
    return startDaemonIn(m_daemon, m_namespace, m_interface, m_hostName, m_bus,
                         m_busConnectionName);
}

std::optional<QString> AvahiNamespace::startPeerDaemon()
{
    stopProcess(m_peerDaemon);
    if (m_peerBus.address().isEmpty()) {
        if (auto error = m_peerBus.start())
            return error;
    }
    return startDaemonIn(m_peerDaemon, m_peerNamespace, m_peerInterface,
                         m_hostName + QStringLiteral("-peer"), m_peerBus, m_peerBusConnectionName);
}

std::unique_ptr<AvahiPublication> AvahiNamespace::publishFromPeer(const QString &name,
                                                                  const QString &type, quint16 port,
                                                                  const QStringList &txt) const
{
    return std::make_unique<AvahiPublication>(m_peerBus.environment(), name, type, port, txt);
}

std::optional<QString> AvahiNamespace::startDaemonIn(QProcess &daemon, const QString &space,
                                                     const QString &interface,
                                                     const QString &hostName, const PrivateBus &bus,
                                                     const QString &busConnectionName)
{
    const QString base = m_dir.filePath(hostName);
    const QString runDir = base + QStringLiteral("/run");
    const QString servicesDir = base + QStringLiteral("/services");
    const QString config = base + QStringLiteral("/avahi-daemon.conf");
    QDir().mkpath(runDir + QStringLiteral("/avahi-daemon"));
    QDir().mkpath(servicesDir);
    if (!writeFile(config, QStringLiteral("[server]\n"
                                          "host-name=%1\n"
                                          "domain-name=local\n"
                                          "use-ipv4=yes\n"
                                          "use-ipv6=yes\n"
                                          "allow-interfaces=%2\n"
                                          "enable-dbus=yes\n"
                                          "[wide-area]\n"
                                          "enable-wide-area=no\n"
                                          "[publish]\n"
                                          "publish-workstation=no\n"
                                          "publish-hinfo=no\n"
                                          "[reflector]\n"
                                          "enable-reflector=no\n")
                               .arg(hostName, interface)))
        return QStringLiteral("cannot write ") + config;

    // `ip netns exec` gives the daemon a mount namespace of its own. There
    // our directory stands in for /run, so its pid file and socket meet no
    // system daemon and no other test, and the machine's static services
    // stay out of the test's browse.
    const QString script = QStringLiteral(
        "mount --bind \"$1\" /run && "
        "{ [ ! -d /etc/avahi/services ] || mount --bind \"$2\" /etc/avahi/services; } && "
        "exec \"$3\" --no-drop-root --no-chroot -f \"$4\"");
    daemon.setProcessEnvironment(bus.environment());
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    endWithTest(daemon);
    const QStringList command{ipProgram(),
                              QStringLiteral("netns"),
                              QStringLiteral("exec"),
                              space,
                              QStringLiteral("sh"),
                              QStringLiteral("-c"),
                              script,
                              QStringLiteral("sh"),
                              runDir,
                              servicesDir,
                              program(QStringLiteral("avahi-daemon")),
                              config};
    daemon.start(command.first(), command.mid(1));
    if (!daemon.waitForStarted(5000))
        return QStringLiteral("avahi-daemon did not start: ") + daemon.errorString();
    if (auto error = waitUntilDaemonServes(daemon, bus, busConnectionName)) {
        stopProcess(daemon);
        return error;
    }
    return std::nullopt;
}

std::optional<QString> AvahiNamespace::waitUntilDaemonServes(QProcess &daemon,
                                                             const PrivateBus &bus,
                                                             const QString &busConnectionName)
{
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), busConnectionName);
    if (!connection.isConnected())
        return QStringLiteral("cannot reach the private bus: ") + connection.lastError().message();
    const QDeadlineTimer deadline(20s);
    QString lastError;
    while (!deadline.hasExpired()) {
        if (daemon.state() == QProcess::NotRunning) {
            return QStringLiteral("avahi-daemon exited: ") +
                   QString::fromLocal8Bit(daemon.readAll());
        }
        const QDBusMessage reply = connection.call(
            QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("GetState")),
            QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage &&
            reply.arguments().value(0).toInt() == avahiServerRunning)
            return std::nullopt;
        lastError = reply.errorMessage();
        pause(50ms);
    }
    return QStringLiteral("avahi-daemon did not come up on the bus: ") + lastError +
           QLatin1Char(' ') + QString::fromLocal8Bit(daemon.readAll());
}

std::optional<QString> AvahiNamespace::restartBus()
{
    stopDaemon();
    // The fixture's own connection ends with the bus; a new one is made.
    QDBusConnection::disconnectFromBus(m_busConnectionName);
    m_bus.stop();
    if (auto error = m_bus.start())
        return error;
    return startDaemon();
}

void AvahiNamespace::stopDaemon()
{
    stopProcess(m_daemon);
}

void AvahiNamespace::tearDown()
{
    stopDaemon();
    stopProcess(m_peerDaemon);
    QDBusConnection::disconnectFromBus(m_busConnectionName);
    QDBusConnection::disconnectFromBus(m_peerBusConnectionName);
    m_bus.stop();
    m_peerBus.stop();
    if (m_namespaceMade)
        ip({QStringLiteral("netns"), QStringLiteral("delete"), m_namespace});
    if (m_peerNamespaceMade)
        ip({QStringLiteral("netns"), QStringLiteral("delete"), m_peerNamespace});
    m_namespaceMade = m_peerNamespaceMade = false;
}
