// SPDX-License-Identifier: MIT

// The relay's command line, as a user at a terminal meets it: the real
// program, its exit status and what it writes.

#include <QProcess>
#include <QTest>

class RelayCommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
};

void RelayCommandLineTest::answers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errors");

    const QByteArray usage =
        "Usage: portlantern-relay [--interface NAME | --address ADDRESS ...] [--port N]\n"
        "                         [--service NAME] [--announce | --no-announce] [--qr]\n"
        "                         [--quiet]\n";
    QTest::newRow("--help") << QStringList{u"--help"_qs} << 0 << usage << QByteArray();
    QTest::newRow("--help among others")
        << QStringList{u"--quiet"_qs, u"--help"_qs} << 0 << usage << QByteArray();
    QTest::newRow("--version") << QStringList{u"--version"_qs} << 0
                               << QByteArray("portlantern-relay " PORTLANTERN_VERSION "\n")
                               << QByteArray();
    QTest::newRow("unknown option") << QStringList{u"--bogus"_qs} << 2 << QByteArray()
                                    << "portlantern-relay: Unknown option 'bogus'.\n" + usage;
    QTest::newRow("option without its value")
        << QStringList{u"--interface"_qs} << 2 << QByteArray()
        << "portlantern-relay: Missing value after '--interface'.\n" + usage;
    QTest::newRow("an argument that is no option")
        << QStringList{u"eth0"_qs} << 2 << QByteArray()
        << "portlantern-relay: Unexpected argument 'eth0'.\n" + usage;
    QTest::newRow("interface and address together")
        << QStringList{u"--interface"_qs, u"eth0"_qs, u"--address"_qs, u"127.0.0.1"_qs} << 2
        << QByteArray()
        << "portlantern-relay: --interface and --address cannot be used together.\n" + usage;
    QTest::newRow("two interfaces")
        << QStringList{u"--interface"_qs, u"eth0"_qs, u"--interface"_qs, u"wlan0"_qs} << 2
        << QByteArray() << "portlantern-relay: --interface is given more than once.\n" + usage;
    QTest::newRow("address that is a name")
        << QStringList{u"--address"_qs, u"gaming-pc.local"_qs} << 2 << QByteArray()
        << "portlantern-relay: 'gaming-pc.local' is not a numeric IP address.\n" + usage;
    const auto badPort = [&](const char *value) {
        return "portlantern-relay: --port needs a port number from 1 to 65535, not '" +
               QByteArray(value) + "'.\n" + usage;
    };
    for (const char *value : {"0", "65536", "99999999999", "http", "-1", "+80", "80 ", "0x50", ""})
        QTest::newRow(qPrintable(QStringLiteral("port '%1'").arg(QLatin1String(value))))
            << QStringList{u"--port"_qs, QString::fromLatin1(value)} << 2 << QByteArray()
            << badPort(value);
    QTest::newRow("service given twice")
        << QStringList{u"--service"_qs, u"VRChat-Client-A"_qs, u"--service=B"_qs} << 2
        << QByteArray() << "portlantern-relay: --service is given more than once.\n" + usage;
    QTest::newRow("service without a name")
        << QStringList{u"--service="_qs} << 2 << QByteArray()
        << "portlantern-relay: --service needs the name of a service instance.\n" + usage;
    QTest::newRow("port given twice")
        << QStringList{u"--port"_qs, u"8765"_qs, u"--port=8766"_qs} << 2 << QByteArray()
        << "portlantern-relay: --port is given more than once.\n" + usage;
    QTest::newRow("announce and no-announce together")
        << QStringList{u"--announce"_qs, u"--no-announce"_qs} << 2 << QByteArray()
        << "portlantern-relay: --announce and --no-announce cannot be used together.\n" + usage;
    // 192.0.2.0/24 is kept for documentation: no computer has it.
    QTest::newRow("address that is not this computer's")
        << QStringList{u"--address"_qs, u"127.0.0.1"_qs, u"--address"_qs, u"192.0.2.1"_qs} << 1
        << QByteArray()
        << QByteArray("portlantern-relay: 192.0.2.1 is not an address of this computer\n");
    // The highest port and --qr pass: the relay goes on to check the address.
    QTest::newRow("port, service and qr accepted")
        << QStringList{u"--port=65535"_qs, u"--service=VRChat-Client-A1B2C3"_qs, u"--qr"_qs,
                       u"--address"_qs, u"192.0.2.1"_qs}
        << 1 << QByteArray()
        << QByteArray("portlantern-relay: 192.0.2.1 is not an address of this computer\n");
}

void RelayCommandLineTest::answers()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);

    QProcess relay;
    relay.start(QStringLiteral(PORTLANTERN_RELAY_PATH), arguments);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    const QByteArray written = relay.readAllStandardOutput();
    QCOMPARE(relay.readAllStandardError(), errors);
    QCOMPARE(relay.exitCode(), exitCode);
    // The help starts with the usage and names every option.
    if (written.startsWith("Usage:")) {
        QVERIFY(written.startsWith(output));
        for (const char *option : {"--interface NAME", "--address ADDRESS", "--port N", "--qr",
                                   "--quiet", "--announce", "--no-announce", "--help", "--version"})
            QVERIFY2(written.contains(option), option);
    } else {
        QCOMPARE(written, output);
    }
}

QTEST_GUILESS_MAIN(RelayCommandLineTest)
#include "RelayCommandLineTest.moc"
