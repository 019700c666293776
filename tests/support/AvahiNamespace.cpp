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
    const QString runDir = m_dir.filePath(QStringLiteral("run"));
    const QString servicesDir = m_dir.filePath(QStringLiteral("services"));
    const QString config = m_dir.filePath(QStringLiteral("avahi-daemon.conf"));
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
                               .arg(m_hostName, m_interface)))
        return QStringLiteral("cannot write ") + config;

    // `ip netns exec` gives the daemon a mount namespace of its own. There
    // our directory stands in for /run, so its pid file and socket meet no
    // system daemon and no other test, and the machine's static services
    // stay out of the test's browse.
    const QString script = QStringLiteral(
        "mount --bind \"$1\" /run && "
        "{ [ ! -d /etc/avahi/services ] || mount --bind \"$2\" /etc/avahi/services; } && "
        "exec \"$3\" --no-drop-root --no-chroot -f \"$4\"");
    m_daemon.setProcessEnvironment(busEnvironment());
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    endWithTest(m_daemon);
    const QStringList command =
        inNamespace({QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                     runDir, servicesDir, program(QStringLiteral("avahi-daemon")), config});
    m_daemon.start(command.first(), command.mid(1));
    if (!m_daemon.waitForStarted(5000))
        return QStringLiteral("avahi-daemon did not start: ") + m_daemon.errorString();
    if (auto error = waitUntilDaemonServes()) {
        stopDaemon();
        return error;
    }
    return std::nullopt;
}

std::optional<QString> AvahiNamespace::waitUntilDaemonServes()
{
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress(), m_busConnectionName);
    if (!bus.isConnected())
        return QStringLiteral("cannot reach the private bus: ") + bus.lastError().message();
    const QDeadlineTimer deadline(20s);
    QString lastError;
    while (!deadline.hasExpired()) {
        if (m_daemon.state() == QProcess::NotRunning) {
            return QStringLiteral("avahi-daemon exited: ") +
                   QString::fromLocal8Bit(m_daemon.readAll());
        }
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"),
                                                    QStringLiteral("/"),
                                                    QStringLiteral("org.freedesktop.Avahi.Server"),
                                                    QStringLiteral("GetState")),
                     QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage &&
            reply.arguments().value(0).toInt() == avahiServerRunning)
            return std::nullopt;
        lastError = reply.errorMessage();
        pause(50ms);
    }
    return QStringLiteral("avahi-daemon did not come up on the bus: ") + lastError +
           QLatin1Char(' ') + QString::fromLocal8Bit(m_daemon.readAll());
}

void AvahiNamespace::stopDaemon()
{
    stopProcess(m_daemon);
}

void AvahiNamespace::tearDown()
{
    stopDaemon();
    QDBusConnection::disconnectFromBus(m_busConnectionName);
    m_bus.stop();
    if (m_namespaceMade)
        ip({QStringLiteral("netns"), QStringLiteral("delete"), m_namespace});
    if (m_peerNamespaceMade)
        ip({QStringLiteral("netns"), QStringLiteral("delete"), m_peerNamespace});
    m_namespaceMade = m_peerNamespaceMade = false;
}
