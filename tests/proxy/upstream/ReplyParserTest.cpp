// SPDX-License-Identifier: MIT

#include "proxy/upstream/ReplyParser.h"

#include <QTest>

// Every reply is fed twice: in one piece, and one byte at a time as a slow
// connection would deliver it. Both must read the same.
class ReplyParserTest : public QObject
{
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void readsTheNextReplyAfterReset_data();
    void readsTheNextReplyAfterReset();
};

namespace {

struct Reading
{
    QString error;
    bool complete = false;
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
    bool keepAlive = false;
    bool overran = false;
};

Reading read(const QByteArray &raw, bool bytewise, bool closed)
{
    ReplyParser parser;
    Reading reading;
    if (bytewise) {
        for (char c : raw) {
            parser.feed(QByteArrayView(&c, 1));
            reading.body += parser.takeBody();
        }
    } else {
        parser.feed(raw);
    }
    if (closed)
        parser.feedEnd();
    reading.body += parser.takeBody();
    reading.error = parser.error();
    reading.complete = parser.complete();
    if (parser.headerDone()) {
        reading.status = parser.status();
        reading.headers = parser.headers();
        reading.keepAlive = parser.keepAlive();
    }
    reading.overran = parser.overran();
    return reading;
}

using Headers = QMap<QByteArray, QByteArray>;

} // namespace

void ReplyParserTest::reads_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("closed"); // the connection ends after the bytes
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("keepAlive"); // the connection may carry another request
    QTest::addColumn<bool>("overran");   // bytes came after the reply

    QTest::newRow("content length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n"
                      "hello")
        << false << 200 << QByteArray("hello")
        << Headers{{"content-length", "5"}, {"content-type", "text/plain"}} << true << false;
    QTest::newRow("bytes after the reply are left alone")
        << QByteArray("HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\nnoHTTP/1.1 200 OK\r\n")
        << false << 404 << QByteArray("no") << Headers{{"content-length", "2"}} << true << true;
    QTest::newRow("chunked with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;x=y\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << false << 200 << QByteArray("hello world") << Headers{{"transfer-encoding", "chunked"}}
        << true << false;
    QTest::newRow("empty chunked body with trailer")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << false << 200 << QByteArray() << Headers{{"transfer-encoding", "chunked"}} << true
        << false;
    QTest::newRow("empty chunked body")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << false
        << 200 << QByteArray() << Headers{{"transfer-encoding", "chunked"}} << true << false;
    QTest::newRow("until close") << QByteArray(
                                        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it")
                                 << true << 200 << QByteArray("all of it")
                                 << Headers{{"connection", "close"}} << false << false;
    QTest::newRow("HTTP/1.0 until close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nold") << true << 200
                                          << QByteArray("old") << Headers{} << false << false;
    QTest::newRow("repeated headers joined")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2, 3\r\nX-B:  b  \r\n"
                      "content-length: 0\r\n\r\n")
        << false << 200 << QByteArray()
        << Headers{{"x-a", "1,2, 3"}, {"x-b", "b"}, {"content-length", "0"}} << true << false;
    QTest::newRow("interim replies passed over")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nyes")
        << false << 200 << QByteArray("yes") << Headers{{"content-length", "3"}} << true << false;
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << 204
                                << QByteArray() << Headers{} << true << false;
    QTest::newRow("HTTP/1.0 kept alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\ncontent-length: 2\r\n\r\nok")
        << false << 200 << QByteArray("ok")
        << Headers{{"connection", "keep-alive"}, {"content-length", "2"}} << true << false;
    QTest::newRow("close among the connection's options")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\ncontent-length: 2\r\n"
                      "\r\nok")
        << false << 200 << QByteArray("ok")
        << Headers{{"connection", "keep-alive, Close"}, {"content-length", "2"}} << false << false;
}

void ReplyParserTest::reads()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, closed);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(Headers, headers);
    QFETCH(bool, keepAlive);
    QFETCH(bool, overran);

    for (bool bytewise : {false, true}) {
        const Reading reading = read(raw, bytewise, closed);
        QCOMPARE(reading.error, QString());
        QVERIFY(reading.complete);
        QCOMPARE(reading.status, status);
        QCOMPARE(reading.body, body);
        QCOMPARE(reading.headers, headers);
        QCOMPARE(reading.keepAlive, keepAlive);
        QCOMPARE(reading.overran, overran);
    }
}

void ReplyParserTest::refuses_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("bodyRead");

    QTest::newRow("status below 100")
        << QByteArray("HTTP/1.1 099 Odd\r\ncontent-length: 4\r\n\r\nbody")
        << QString("Invalid status code 99.") << QByteArray();
    QTest::newRow("status of two digits") << QByteArray("HTTP/1.1 42 Odd\r\n\r\n")
                                          << QString("Invalid status code 42.") << QByteArray();
    QTest::newRow("status zero") << QByteArray("HTTP/1.1 000 Zero\r\n\r\n")
                                 << QString("Invalid status code 0.") << QByteArray();
    QTest::newRow("negative content length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody")
        << QString("Invalid content length -5.") << QByteArray();
    QTest::newRow("content length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: five\r\n\r\n")
        << QString("Invalid HTTP reply: bad Content-Length") << QByteArray();
    QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n")
                              << QString("Invalid HTTP reply: bad version") << QByteArray();
    QTest::newRow("switch of protocols") << QByteArray("HTTP/1.1 101 Switching\r\n\r\n")
                                         << QString("Invalid HTTP reply: a switch of protocols "
                                                    "nobody asked for")
                                         << QByteArray();
    QTest::newRow("closed in the head")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-")
        << QString("Connection closed before the reply was complete") << QByteArray();
    QTest::newRow("closed before anything")
        << QByteArray() << QString("Connection closed before the reply was complete")
        << QByteArray();
    QTest::newRow("closed in the body")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc")
        << QString("Connection closed before the reply was complete") << QByteArray("abc");
    QTest::newRow("closed in a chunk")
        << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab")
        << QString("Connection closed before the reply was complete") << QByteArray("ab");
    QTest::newRow("closed before the last chunk")
        << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n")
        << QString("Connection closed before the reply was complete") << QByteArray("ab");
    QTest::newRow("bad chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n")
        << QString("Invalid HTTP reply: bad chunk") << QByteArray();
}

void ReplyParserTest::refuses()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, error);
    QFETCH(QByteArray, bodyRead);

    for (bool bytewise : {false, true}) {
        const Reading reading = read(raw, bytewise, true);
        QCOMPARE(reading.error, error);
        QVERIFY(!reading.complete);
        QCOMPARE(reading.body, bodyRead);
    }
}

void ReplyParserTest::readsTheNextReplyAfterReset_data()
{
    QTest::addColumn<QByteArray>("first"); // what the parser read before its reset

    QTest::newRow("a whole reply") << QByteArray(
        "HTTP/1.1 301 Moved\r\nLocation: /b\r\nX-A: 1\r\ncontent-length: 2\r\n\r\nno");
    QTest::newRow("a reply cut in its body")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-length: 9\r\n\r\nabc");
    QTest::newRow("a head cut short") << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\nconte");
    QTest::newRow("a reply it refused") << QByteArray("HTTP/1.1 42 Odd\r\n\r\n");
    QTest::newRow("nothing") << QByteArray();
}

// A parser reused for the next request's reply knows nothing of the last:
// no header, status, body or verdict of it is left.
void ReplyParserTest::readsTheNextReplyAfterReset()
{
    QFETCH(QByteArray, first);

    ReplyParser parser;
    parser.feed(first);
    (void)parser.takeBody();
    parser.reset();
    parser.feed("HTTP/1.1 200 OK\r\nX-B: 2\r\ncontent-length: 3\r\n\r\nyes");
    QCOMPARE(parser.error(), QString());
    QVERIFY(parser.complete());
    QVERIFY(!parser.overran());
    QCOMPARE(parser.status(), 200);
    QCOMPARE(parser.takeBody(), QByteArray("yes"));
    QCOMPARE(parser.headers(), (Headers{{"x-b", "2"}, {"content-length", "3"}}));
    QCOMPARE(parser.header("x-a"), std::nullopt);
    QCOMPARE(parser.header("location"), std::nullopt);
    QVERIFY(parser.keepAlive());
}

QTEST_APPLESS_MAIN(ReplyParserTest)
#include "ReplyParserTest.moc"
