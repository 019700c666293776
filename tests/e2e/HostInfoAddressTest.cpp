// SPDX-License-Identifier: MIT

// HOST_INFO as a client on the network reads it through the window's proxy
// and through the relay: OSC_IP names the address the client reached, the
// accepted socket's own, where the game names loopback.

#include "address/SystemInterfaceLister.h"
#include "common/Console.h"
#include "proxy/ProxyFixture.h"
#include "relay/Relay.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/TestUpstream.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#if defined(Q_OS_LINUX)
#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"
#include "support/NetworkNamespaceEntry.h"

#include <QScopeGuard>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <memory>

namespace {

enum class Path { Window, Relay };

// As the game serves it, spacing and all.
const QByteArray gameHostInfo =
    R"({"NAME":"VRChat-Client-1A2B3C", "EXTENSIONS":{"ACCESS":true,"CLIPMODE":true,)"
    R"("RANGE":true,"TYPE":true,"VALUE":true}, "OSC_IP":"127.0.0.1", "OSC_PORT":9000,)"
    R"( "OSC_TRANSPORT":"UDP"})";

QByteArray servedWithOscIp(const QByteArray &oscIp)
{
    QByteArray expected = gameHostInfo;
    expected.replace(R"("OSC_IP":"127.0.0.1")", R"("OSC_IP":")" + oscIp + '"');
    return expected;
}

// The game's HTTP side: HOST_INFO for any query that holds it, the tree for
// the rest.
void serveAsTheGame(TestUpstream &service)
{
    service.answersHostInfo = false;
    service.setResponder([](const QByteArray &head) {
        const QByteArray target = head.split(' ').value(1);
        if (target.contains("HOST_INFO"))
            return TestUpstream::response(200, gameHostInfo,
                                          {{"content-type", "application/json"}});
        return TestUpstream::response(200, R"({"FULL_PATH":"/","OSC_IP":"127.0.0.1"})",
                                      {{"content-type", "application/json"}});
    });
}

// The body of GET target at address and port, as a client on the network
// reads it; the error instead when there is none.
QByteArray get(const QString &address, quint16 port, const QString &target)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(port);
    const QUrl relative(target);
    url.setPath(relative.path());
    url.setQuery(relative.query());
    const std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000))
        return "(no answer)";
    if (reply->error() != QNetworkReply::NoError)
        return "(" + reply->errorString().toUtf8() + ")";
    return reply->readAll();
}

// A listener at address for the game, by the window's "Start Proxy" or by the
// relay, and what a client gets there for each target.
class Listening
{
public:
    Listening(Path path, const QString &address)
        : m_path(path)
        , m_address(address)
    {
        serveAsTheGame(m_proxy.upstream);
    }

    ~Listening()
    {
        m_relay.reset();
        Console::setSink({});
    }

    bool start()
    {
        if (m_path == Path::Window) {
            return m_proxy.addService(QStringLiteral("VRChat-Client-1A2B3C"), port()) &&
                   m_proxy.start(m_address);
        }
        Console::setSink([](Console::Stream, const QString &) {});
        m_browser.autoBegin = true;
        RelayOptions options;
        options.addresses = {m_address};
        options.quiet = true;
        const std::optional<SystemAddressEntry> entry =
            SystemInterfaceLister::entryFor(QStringLiteral("lo"), QHostAddress(m_address));
        if (!entry)
            return false;
        m_relay = std::make_unique<Relay>(
            &m_browser, options, [entry] { return QList<SystemAddressEntry>{*entry}; },
            [this](Console::Stream, const QString &line) { m_events << line; });
        m_relay->start();
        if (!QTest::qWaitFor([this] { return m_browser.browseRequests.size() == 1; }, 5000))
            return false;
        emit m_browser.instanceFound(m_browser.lastBrowseId(),
                                     fakeRecords(QStringLiteral("VRChat-Client-1A2B3C"), {port()}));
        // The relay's own check of the service asks for HOST_INFO too.
        return QTest::qWaitFor(
            [this] {
                return m_events.contains(
                    QStringLiteral("listening on http://%1/")
                        .arg(m_address.contains(u':')
                                 ? QStringLiteral("[%1]:%2").arg(m_address).arg(port())
                                 : QStringLiteral("%1:%2").arg(m_address).arg(port())));
            },
            10000);
    }

    quint16 port() const { return m_proxy.port(); }
    QByteArray get(const QString &target) const { return ::get(m_address, port(), target); }
    QStringList events() const { return m_events; }

private:
    Path m_path;
    QString m_address;
    // The window's proxy; its scripted service is the relay's too.
    ProxyFixture m_proxy;
    FakeDnsSdBrowser m_browser;
    std::unique_ptr<Relay> m_relay;
    QStringList m_events;
};

void addPathRows(const char *where, const QString &address, const QByteArray &oscIp)
{
    for (const Path path : {Path::Window, Path::Relay}) {
        QTest::addRow("%s, %s", path == Path::Window ? "window" : "relay", where)
            << path << address << oscIp;
    }
}

#if defined(Q_OS_LINUX)
QString ipProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin"});
}

// A network namespace of the test's own with a veth pair inside it, one end
// at a 10.x address: a LAN address no packet leaves the namespace from. Removed with
// the fixture; the thread goes back to where it was.
class LanNamespace
{
public:
    LanNamespace()
        : m_name(QStringLiteral("plhostinfo-%1").arg(::getpid()))
        , m_address(QStringLiteral("10.219.%1.1").arg(::getpid() % 250 + 1))
        , m_home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
    }
    ~LanNamespace()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
        runCommand({ipProgram(), QStringLiteral("netns"), QStringLiteral("delete"), m_name});
    }
    LanNamespace(const LanNamespace &) = delete;
    LanNamespace &operator=(const LanNamespace &) = delete;

    static QString unavailableReason()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for a network namespace");
        if (ipProgram().isEmpty())
            return QStringLiteral("ip is not installed");
        return QString();
    }

    std::optional<QString> enter()
    {
        if (m_home < 0)
            return QStringLiteral("cannot open this thread's network namespace");
        const QString link = QStringLiteral("plh%1").arg(::getpid());
        // Named after this process: one of that name is an earlier, killed one's.
        runCommand({ipProgram(), QStringLiteral("netns"), QStringLiteral("delete"), m_name});
        const QList<QStringList> steps = {
            {"netns", "add", m_name},
            {"-n", m_name, "link", "set", "lo", "up"},
            // Both ends stay in the namespace: a LAN of its own, no way out.
            {"-n", m_name, "link", "add", link + "a", "type", "veth", "peer", "name", link + "b"},
            {"-n", m_name, "addr", "add", m_address + "/24", "dev", link + "a"},
            {"-n", m_name, "link", "set", link + "a", "up"},
            {"-n", m_name, "link", "set", link + "b", "up"},
        };
        for (const QStringList &step : steps) {
            const QStringList command = QStringList{ipProgram()} + step;
            const CommandResult result = runCommand(command);
            if (!result.succeeded())
                return result.describe(command);
        }
        return enterNetworkNamespace(m_name);
    }

    QString address() const { return m_address; }

private:
    QString m_name;
    QString m_address;
    int m_home;
};
#endif

} // namespace

Q_DECLARE_METATYPE(Path)

class HostInfoAddressTest : public QObject
{
    Q_OBJECT

    static void addColumns()
    {
        QTest::addColumn<Path>("path");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("oscIp");
    }

    static void checkHostInfo(Path path, const QString &address, const QByteArray &oscIp)
    {
        Listening listening(path, address);
        QVERIFY2(listening.start(), qPrintable(listening.events().join(u'\n')));
        QCOMPARE(listening.get(QStringLiteral("/?HOST_INFO")), servedWithOscIp(oscIp));
        // Another query, or none, is served as the service wrote it.
        QCOMPARE(listening.get(QStringLiteral("/?VALUE")),
                 QByteArray(R"({"FULL_PATH":"/","OSC_IP":"127.0.0.1"})"));
        QCOMPARE(listening.get(QStringLiteral("/")),
                 QByteArray(R"({"FULL_PATH":"/","OSC_IP":"127.0.0.1"})"));
    }

private slots:
    void namesTheAddressReached_data()
    {
        addColumns();
        // Another loopback address than the game's shows that the accepted
        // socket's own address is served, not a guess at the LAN's.
        addPathRows("127.0.0.2", QStringLiteral("127.0.0.2"), "127.0.0.2");
        // The game's OSC input is IPv4: an IPv6 address is no place for it.
        addPathRows("::1", QStringLiteral("::1"), "127.0.0.1");
    }
    void namesTheAddressReached()
    {
        QFETCH(Path, path);
        QFETCH(QString, address);
        QFETCH(QByteArray, oscIp);
        checkHostInfo(path, address, oscIp);
    }

#if defined(Q_OS_LINUX)
    void namesTheLanAddressReached_data()
    {
        addColumns();
        addPathRows("LAN", QString(), QByteArray());
    }
    void namesTheLanAddressReached()
    {
        QFETCH(Path, path);
        if (const QString reason = LanNamespace::unavailableReason(); !reason.isEmpty())
            SKIP_UNLESS_CI(reason);
        LanNamespace lan;
        if (const std::optional<QString> error = lan.enter())
            QFAIL(qPrintable(*error));
        checkHostInfo(path, lan.address(), lan.address().toLatin1());
    }
#endif
};

QTEST_GUILESS_MAIN(HostInfoAddressTest)
#include "HostInfoAddressTest.moc"
