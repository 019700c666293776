// SPDX-License-Identifier: MIT

#include "proxy/HostInfoOscAddress.h"

#include <QTest>

// What a LAN client is told in HOST_INFO: where the service names loopback
// for OSC, the address the client reached us at; every other byte as the
// service wrote it.
class HostInfoOscAddressTest : public QObject
{
    Q_OBJECT

private slots:
    void rewritesOnlyALoopbackOscIp_data();
    void rewritesOnlyALoopbackOscIp();
    void asksHostInfo_data();
    void asksHostInfo();
};

void HostInfoOscAddressTest::rewritesOnlyALoopbackOscIp_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("expected");

    // As the game serves it.
    const QByteArray game =
        R"({"NAME":"VRChat-Client-1A2B3C", "EXTENSIONS":{"ACCESS":true,"VALUE":true},)"
        R"( "OSC_IP":"127.0.0.1", "OSC_PORT":9000, "OSC_TRANSPORT":"UDP"})";
    QByteArray gameAtLan = game;
    gameAtLan.replace(R"("OSC_IP":"127.0.0.1")", R"("OSC_IP":"10.1.2.3")");
    QTest::newRow("the game's own") << game << gameAtLan;
    QTest::newRow("another loopback address")
        << QByteArray(R"({"NAME":"a","OSC_IP":"127.5.6.7","OSC_PORT":1})")
        << QByteArray(R"({"NAME":"a","OSC_IP":"10.1.2.3","OSC_PORT":1})");
    QTest::newRow("IPv6 loopback") << QByteArray(R"({"NAME":"a","OSC_IP":"::1"})")
                                   << QByteArray(R"({"NAME":"a","OSC_IP":"10.1.2.3"})");
    QTest::newRow("IPv4-mapped loopback")
        << QByteArray(R"({"NAME":"a","OSC_IP":"::ffff:127.0.0.1"})")
        << QByteArray(R"({"NAME":"a","OSC_IP":"10.1.2.3"})");
    QTest::newRow("spacing and order kept")
        << QByteArray("{\n  \"OSC_PORT\" : 9000 ,\n\t\"OSC_IP\"\t:\r\n \"127.0.0.1\"  ,"
                      "\"NAME\":\"a\"\n}\n")
        << QByteArray("{\n  \"OSC_PORT\" : 9000 ,\n\t\"OSC_IP\"\t:\r\n \"10.1.2.3\"  ,"
                      "\"NAME\":\"a\"\n}\n");
    QTest::newRow("escaped value")
        << QByteArray(R"({"OSC_IP":"\u0031\u0032\u0037.0.0.1","NAME":"\"\\"})")
        << QByteArray(R"({"OSC_IP":"10.1.2.3","NAME":"\"\\"})");
    QTest::newRow("escaped key") << QByteArray(R"({"OSC\u005fIP":"127.0.0.1"})")
                                 << QByteArray(R"({"OSC\u005fIP":"10.1.2.3"})");
    QTest::newRow("strings before it hold quotes, braces and the name")
        << QByteArray(R"({"NAME":"x\"}, \"OSC_IP\":\"127.0.0.1","OSC_IP":"127.0.0.1"})")
        << QByteArray(R"({"NAME":"x\"}, \"OSC_IP\":\"127.0.0.1","OSC_IP":"10.1.2.3"})");
    QTest::newRow("non-ASCII text around it")
        << QByteArray("{\"NAME\":\"Caf\xc3\xa9 \\u00e9\",\"OSC_IP\":\"127.0.0.1\"}")
        << QByteArray("{\"NAME\":\"Caf\xc3\xa9 \\u00e9\",\"OSC_IP\":\"10.1.2.3\"}");
    QTest::newRow("every first-level OSC_IP")
        << QByteArray(R"({"OSC_IP":"127.0.0.1","OSC_IP":"::1"})")
        << QByteArray(R"({"OSC_IP":"10.1.2.3","OSC_IP":"10.1.2.3"})");

    const auto unchanged = [](const char *name, const QByteArray &text) {
        QTest::newRow(name) << text << text;
    };
    unchanged("a LAN address", R"({"NAME":"a","OSC_IP":"192.168.1.20"})");
    unchanged("all addresses", R"({"NAME":"a","OSC_IP":"0.0.0.0"})");
    unchanged("an IPv6 address", R"({"NAME":"a","OSC_IP":"fd00::5"})");
    unchanged("a host name", R"({"NAME":"a","OSC_IP":"localhost"})");
    unchanged("OSC_IP absent", R"({"NAME":"a","OSC_PORT":9000})");
    unchanged("OSC_IP nested", R"({"NAME":"a","EXTENSIONS":{"OSC_IP":"127.0.0.1"}})");
    unchanged("OSC_IP in an array", R"({"NAME":"a","LIST":[{"OSC_IP":"127.0.0.1"}]})");
    unchanged("OSC_IP a number", R"({"NAME":"a","OSC_IP":2130706433})");
    unchanged("OSC_IP null", R"({"NAME":"a","OSC_IP":null})");
    unchanged("OSC_IP an object", R"({"NAME":"a","OSC_IP":{"v":"127.0.0.1"}})");
    unchanged("a key that only looks like it", R"({"osc_ip":"127.0.0.1","OSC_IP ":"::1"})");
    unchanged("a value of the name", R"({"NAME":"OSC_IP","X":"127.0.0.1"})");
    // A byte-order mark inside a string is a character of it: clients read
    // another key, and a value that is no address.
    unchanged("a key that starts with a byte-order mark",
              "{\"NAME\":\"a\",\"\xEF\xBB\xBFOSC_IP\":\"127.0.0.1\"}");
    unchanged("a value that starts with a byte-order mark",
              "{\"NAME\":\"a\",\"OSC_IP\":\"\xEF\xBB\xBF"
              "127.0.0.1\"}");
    unchanged("a byte-order mark after an escape",
              "{\"NAME\":\"a\",\"OSC_IP\":\"\\u0031\xEF\xBB\xBF"
              "27.0.0.1\"}");
    unchanged("malformed: unclosed", R"({"OSC_IP":"127.0.0.1")");
    unchanged("malformed: trailing comma", R"({"OSC_IP":"127.0.0.1",})");
    unchanged("malformed: garbage after", R"({"OSC_IP":"127.0.0.1"} x)");
    unchanged("malformed: bad escape", R"({"OSC_IP":"127.0.0.1","N":"\q"})");
    // Qt's parser takes escapes JSON has not; the text is malformed all the same.
    unchanged("malformed: bad escape before it", R"({"N":"\(","OSC_IP":"127.0.0.1"})");
    unchanged("an array", R"([{"OSC_IP":"127.0.0.1"}])");
    unchanged("a string", R"("127.0.0.1")");
    unchanged("empty", "");
    unchanged("not JSON", "127.0.0.1");
}
void HostInfoOscAddressTest::rewritesOnlyALoopbackOscIp()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, expected);
    QCOMPARE(withOscAddress(served, "10.1.2.3"), expected);
}

void HostInfoOscAddressTest::asksHostInfo_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("asks");
    QTest::newRow("HOST_INFO") << u"HOST_INFO"_qs << true;
    QTest::newRow("among others") << u"x=1&HOST_INFO"_qs << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("another attribute") << u"VALUE"_qs << false;
    QTest::newRow("lower case") << u"host_info"_qs << false;
}
void HostInfoOscAddressTest::asksHostInfo()
{
    QFETCH(QString, query);
    QFETCH(bool, asks);
    QCOMPARE(::asksHostInfo(query), asks);
}

QTEST_GUILESS_MAIN(HostInfoOscAddressTest)
#include "HostInfoOscAddressTest.moc"
