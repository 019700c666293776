// SPDX-License-Identifier: MIT

// The relay's following of the service and of the addresses, against a
// browser the test drives by hand and real sockets on loopback: the service
// answers on 127.0.0.1, the relay listens on 127.0.0.2 and 127.0.0.3.

#include "relay/Relay.h"

#include "address/SystemInterfaceLister.h"
#include "common/Console.h"
#include "support/FakeDnsSdBrowser.h"
#include "support/FreePort.h"
#include "support/KeepAliveUpstream.h"
#include "support/TestUpstream.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

const QString first = QStringLiteral("127.0.0.2");
const QString second = QStringLiteral("127.0.0.3");

// A local service that passes the host check and names its port in answers.
std::unique_ptr<TestUpstream> oscService()
{
    auto service = std::make_unique<TestUpstream>();
    const QByteArray port = QByteArray::number(service->port());
    service->setResponder([port](const QByteArray &head) {
        if (head.startsWith("GET /?HOST_INFO "))
            return TestUpstream::response(200, "{\"NAME\":\"x\"}",
                                          {{"content-type", "application/json"}});
        return TestUpstream::response(200, "service " + port);
    });
    return service;
}

// The same, as a service that keeps its connections open between requests.
std::unique_ptr<KeepAliveUpstream> keepAliveService()
{
    auto service = std::make_unique<KeepAliveUpstream>();
    const QByteArray port = QByteArray::number(service->port());
    service->setResponder([port](const QByteArray &head) {
        if (head.startsWith("GET /?HOST_INFO "))
            return KeepAliveUpstream::response(200, "{\"NAME\":\"x\"}",
                                               {{"content-type", "application/json"}});
        return KeepAliveUpstream::response(200, "service " + port);
    });
    return service;
}

// The connections that carried the requests for target.
QList<int> connectionsFor(const KeepAliveUpstream &service, const QByteArray &target)
{
    QList<int> connections;
    for (const KeepAliveUpstream::Request &request : service.requests) {
        if (request.head.startsWith("GET " + target + " "))
            connections.append(request.connection);
    }
    return connections;
}

bool accepts(const QString &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    const bool connected = socket.waitForConnected(2000);
    socket.abort();
    return connected;
}

// The status and the body of GET target, as a client on the network sees them.
QByteArray get(const QString &address, quint16 port, const QString &target)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    const QUrl url(QStringLiteral("http://%1:%2%3").arg(address).arg(port).arg(target));
    const std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(5000))
        return "(no answer)";
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return "(" + reply->errorString().toUtf8() + ")";
    return QByteArray::number(status.toInt()) + ' ' + reply->readAll();
}

QStringList sorted(QStringList lines)
{
    lines.sort();
    return lines;
}

QString listening(const QString &address, quint16 port)
{
    return QStringLiteral("listening on http://%1:%2/").arg(address).arg(port);
}

QString stopped(const QString &address, quint16 port)
{
    return QStringLiteral("stopped listening on http://%1:%2/").arg(address).arg(port);
}

} // namespace

class RelayTest : public QObject
{
    Q_OBJECT

    FakeDnsSdBrowser *m_browser = nullptr;
    std::unique_ptr<Relay> m_relay;
    QStringList m_events;   // every line, in order
    QStringList m_failures; // those meant for stderr
    QList<SystemAddressEntry> m_system;

    void startRelay(const QStringList &addresses, std::optional<quint16> port = std::nullopt)
    {
        RelayOptions options;
        options.addresses = addresses;
        options.port = port;
        m_relay = std::make_unique<Relay>(
            m_browser, options, [this] { return m_system; },
            [this](Console::Stream stream, const QString &line) {
                m_events << line;
                if (stream == Console::Stream::Failure)
                    m_failures << line;
            });
        m_relay->start();
    }

    // The browser reports the instance with its service record at port.
    void announce(const QString &name, quint16 port)
    {
        emit m_browser->instanceFound(m_browser->lastBrowseId(), fakeRecords(name, {port}));
    }

    void withdraw(const QString &name)
    {
        emit m_browser->instanceLost(m_browser->lastBrowseId(), fakeRecords(name));
    }

    void setAddresses(const QStringList &addresses)
    {
        m_system.clear();
        for (const QString &address : addresses)
            m_system << *SystemInterfaceLister::entryFor(QStringLiteral("lo"),
                                                         QHostAddress(address));
    }

private slots:
    void init()
    {
        m_browser = new FakeDnsSdBrowser(this);
        m_browser->autoBegin = true;
        m_events.clear();
        m_failures.clear();
        setAddresses({first, second});
        Console::setSink([](Console::Stream, const QString &) {});
    }

    void cleanup()
    {
        m_relay.reset();
        delete m_browser;
        Console::setSink({});
    }

    void listenersFollowTheFirstService()
    {
        const auto game = oscService();
        const auto restarted = oscService();
        startRelay({first, second});
        QTRY_COMPARE(m_browser->browseRequests.size(), qsizetype(1));
        QVERIFY(!accepts(first, game->port()));

        announce(QStringLiteral("VRChat"), game->port());
        QTRY_VERIFY(m_events.contains(listening(second, game->port())));
        QCOMPARE(m_events,
                 (QStringList{QStringLiteral("service found: VRChat on port %1").arg(game->port()),
                              listening(first, game->port()), listening(second, game->port())}));
        QVERIFY(accepts(first, game->port()));
        QVERIFY(accepts(second, game->port()));

        // A second instance changes nothing while the first stays.
        announce(QStringLiteral("Other"), restarted->port());
        // Time for its report and its check to be handled.
        QTest::qWait(300);
        QCOMPARE(m_events.size(), qsizetype(3));

        // The first goes: the next one found is followed at its port. Its
        // add may still be on its way, so the lines may come in two orders.
        m_events.clear();
        withdraw(QStringLiteral("VRChat"));
        const QStringList expected{
            QStringLiteral("service lost: VRChat"),
            QStringLiteral("service found: Other on port %1").arg(restarted->port()),
            stopped(first, game->port()),
            stopped(second, game->port()),
            listening(first, restarted->port()),
            listening(second, restarted->port())};
        QTRY_COMPARE(sorted(m_events), sorted(expected));
        QCOMPARE(m_events.first(), expected.first());
        QTRY_VERIFY(!accepts(first, game->port()));
        QVERIFY(accepts(first, restarted->port()));

        m_events.clear();
        withdraw(QStringLiteral("Other"));
        QTRY_COMPARE(m_events, (QStringList{QStringLiteral("service lost: Other"),
                                            stopped(first, restarted->port()),
                                            stopped(second, restarted->port())}));
        QTRY_VERIFY(!accepts(second, restarted->port()));
    }

    void listenersFollowTheAddresses()
    {
        const auto game = oscService();
        setAddresses({first});
        startRelay({first, second});
        QTRY_COMPARE(m_browser->browseRequests.size(), qsizetype(1));
        announce(QStringLiteral("VRChat"), game->port());
        QTRY_VERIFY(m_events.contains(listening(first, game->port())));
        QVERIFY(!m_events.contains(listening(second, game->port())));

        m_events.clear();
        setAddresses({second});
        m_relay->addressesChanged();
        QCOMPARE(m_events,
                 (QStringList{stopped(first, game->port()), listening(second, game->port())}));

        m_events.clear();
        setAddresses({});
        m_relay->addressesChanged();
        QCOMPARE(m_events, (QStringList{stopped(second, game->port()),
                                        QStringLiteral("no address to listen on")}));
    }

    void failedBindIsTriedAgainAtTheNextChange()
    {
        const auto game = oscService();
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress(first), game->port()));
        startRelay({first});
        QTRY_COMPARE(m_browser->browseRequests.size(), qsizetype(1));
        announce(QStringLiteral("VRChat"), game->port());
        QTRY_COMPARE(m_events.size(), qsizetype(2));
        QVERIFY2(m_events.at(1).startsWith(QStringLiteral("bind failed on %1:%2: Failed to create "
                                                          "server socket (OS Error: ")
                                               .arg(first)
                                               .arg(game->port())),
                 qPrintable(m_events.at(1)));
        QCOMPARE(m_failures, QStringList{m_events.at(1)});

        squatter.close();
        m_relay->addressesChanged();
        QCOMPARE(m_events.last(), listening(first, game->port()));
        QVERIFY(accepts(first, game->port()));
    }

    void fixedPortIsKeptBetweenServices()
    {
        const auto game = oscService();
        const auto restarted = oscService();
        const quint16 port = freePort(first);
        QVERIFY(port != 0);
        startRelay({first}, port);
        QTRY_COMPARE(m_events, QStringList{listening(first, port)});
        // Until a service is found, a request is answered, and the port kept.
        const QByteArray none = "503 No OSCQuery service is available\n";
        QCOMPARE(get(first, port, QStringLiteral("/")), none);

        announce(QStringLiteral("VRChat"), game->port());
        QTRY_COMPARE(get(first, port, QStringLiteral("/avatar")),
                     "200 service " + QByteArray::number(game->port()));

        // The game restarts on another port: the same URL reaches it.
        withdraw(QStringLiteral("VRChat"));
        QTRY_VERIFY(m_events.contains(QStringLiteral("service lost: VRChat")));
        QCOMPARE(get(first, port, QStringLiteral("/")), none);
        QTcpServer taker;
        QVERIFY(!taker.listen(QHostAddress(first), port));
        announce(QStringLiteral("VRChat"), restarted->port());
        QTRY_COMPARE(get(first, port, QStringLiteral("/avatar")),
                     "200 service " + QByteArray::number(restarted->port()));

        QCOMPARE(m_events.filter(QStringLiteral("listening on")),
                 QStringList{listening(first, port)});

        // Addresses still come and go at that port.
        setAddresses({second});
        m_relay->addressesChanged();
        QCOMPARE(m_events.mid(m_events.size() - 2),
                 (QStringList{stopped(first, port), QStringLiteral("no address to listen on")}));
        setAddresses({first});
        m_relay->addressesChanged();
        QVERIFY(m_events.endsWith(listening(first, port)));
        QCOMPARE(m_failures, QStringList());
    }

    void keptConnectionsFollowTheServedService()
    {
        const auto game = keepAliveService();
        const auto other = keepAliveService();
        const quint16 port = freePort(first);
        QVERIFY(port != 0);
        startRelay({first}, port);
        QTRY_COMPARE(m_events, QStringList{listening(first, port)});
        announce(QStringLiteral("VRChat"), game->port());
        const QByteArray fromGame = "200 service " + QByteArray::number(game->port());
        QTRY_COMPARE(get(first, port, QStringLiteral("/avatar")), fromGame);
        announce(QStringLiteral("Other"), other->port());
        QTest::qWait(300);

        // The relay keeps its connection to the service between requests.
        const QList<int> before = connectionsFor(*game, "/avatar?");
        QCOMPARE(get(first, port, QStringLiteral("/avatar")), fromGame);
        const QList<int> used = connectionsFor(*game, "/avatar?");
        QCOMPARE(used.size(), before.size() + 1);
        QCOMPARE(used.last(), before.last());
        QTRY_COMPARE(game->openConnections(), 1);

        // The served port moves: the old port's connection closes at once,
        // before its idle time would end it.
        withdraw(QStringLiteral("VRChat"));
        QTRY_COMPARE_WITH_TIMEOUT(game->openConnections(), 0, 1000);
        const QByteArray fromOther = "200 service " + QByteArray::number(other->port());
        QTRY_COMPARE(get(first, port, QStringLiteral("/avatar")), fromOther);
        QTRY_COMPARE(other->openConnections(), 1);

        // The service goes: nothing is kept.
        withdraw(QStringLiteral("Other"));
        QTRY_COMPARE_WITH_TIMEOUT(other->openConnections(), 0, 1000);
        QCOMPARE(m_failures, QStringList());
    }

    void browseThatCouldNotStartIsTriedAgain()
    {
        m_browser->autoBegin = false;
        startRelay({first});
        QTRY_COMPARE(m_browser->browseRequests.size(), qsizetype(1));
        m_browser->refuse(0, QStringLiteral("no socket"));
        QTRY_COMPARE(m_failures.size(), qsizetype(1));
        QVERIFY2(m_failures.first().startsWith(QStringLiteral("browsing failed: ")),
                 qPrintable(m_failures.first()));
        QTRY_COMPARE_WITH_TIMEOUT(m_browser->browseRequests.size(), qsizetype(2), 10000);
        m_browser->accept(1);
        m_browser->begin(1);

        const auto game = oscService();
        announce(QStringLiteral("VRChat"), game->port());
        QTRY_VERIFY(m_events.contains(listening(first, game->port())));
    }
};

QTEST_GUILESS_MAIN(RelayTest)
#include "RelayTest.moc"
