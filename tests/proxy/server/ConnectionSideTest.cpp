// SPDX-License-Identifier: MIT

#include "proxy/server/ConnectionSide.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

// Our side of an accepted connection: the address its client reached.
class ConnectionSideTest : public QObject
{
    Q_OBJECT

private slots:
    void namesTheAddressTheClientReached_data()
    {
        QTest::addColumn<QHostAddress>("listenOn");
        QTest::addColumn<QHostAddress>("connectTo");
        QTest::addColumn<QHostAddress>("local");
        const QHostAddress second(QStringLiteral("127.0.0.2"));
        QTest::newRow("IPv4") << second << second << second;
        QTest::newRow("IPv6") << QHostAddress(QHostAddress::LocalHostIPv6)
                              << QHostAddress(QHostAddress::LocalHostIPv6)
                              << QHostAddress(QHostAddress::LocalHostIPv6);
        // A socket for both families sees an IPv4 client at a mapped address.
        QTest::newRow("IPv4 on a socket for both families")
            << QHostAddress(QHostAddress::Any) << second << second;
    }
    void namesTheAddressTheClientReached()
    {
        QFETCH(QHostAddress, listenOn);
        QFETCH(QHostAddress, connectTo);
        QFETCH(QHostAddress, local);
        QTcpServer server;
        QVERIFY(server.listen(listenOn));
        QTcpSocket client;
        client.connectToHost(connectTo, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        const std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        QVERIFY(accepted);
        const QHostAddress named = ConnectionSide(int(accepted->socketDescriptor())).localAddress();
        QCOMPARE(named, local);
        QCOMPARE(named.protocol(), local.protocol());
    }

    void nullWithoutASocket() { QVERIFY(ConnectionSide(-1).localAddress().isNull()); }
};

QTEST_GUILESS_MAIN(ConnectionSideTest)
#include "ConnectionSideTest.moc"
