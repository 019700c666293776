// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamRequest.h"
#include "proxy/upstream/OutcomeText.h"

#include <QTest>

using namespace Qt::StringLiterals;

class UpstreamRequestTest : public QObject
{
    Q_OBJECT
private slots:
    void head_data();
    void head();
    void unsafeTargets_data();
    void unsafeTargets();
    void redirects_data();
    void redirects();
};

void UpstreamRequestTest::head_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("requestLine");
    QTest::addColumn<QByteArray>("host");

    QTest::newRow("root") << 5000 << u"/"_s << u""_s << QByteArray("GET /? HTTP/1.1")
                          << QByteArray("127.0.0.1:5000");
    QTest::newRow("port 80 has no port in host")
        << 80 << u"/info"_s << u""_s << QByteArray("GET /info? HTTP/1.1")
        << QByteArray("127.0.0.1");
    QTest::newRow("empty path") << 5000 << u""_s << u"a=1"_s << QByteArray("GET /?a=1 HTTP/1.1")
                                << QByteArray("127.0.0.1:5000");
    QTest::newRow("path and query")
        << 8 << u"/info"_s << u"x=1"_s << QByteArray("GET /info?x=1 HTTP/1.1")
        << QByteArray("127.0.0.1:8");
    QTest::newRow("escapes kept as they are")
        << 65535 << u"/a%2Fb/%7e"_s << u"q=%20&r"_s << QByteArray("GET /a%2Fb/%7e?q=%20&r HTTP/1.1")
        << QByteArray("127.0.0.1:65535");
    QTest::newRow("text beyond ASCII as UTF-8")
        << 5000 << u"/caf\u00e9"_s << u""_s << QByteArray("GET /caf\xc3\xa9? HTTP/1.1")
        << QByteArray("127.0.0.1:5000");
    QTest::newRow("query beyond ASCII as UTF-8")
        << 5000 << u"/a"_s << u"n=\u00e9&k=\u3053"_s
        << QByteArray("GET /a?n=\xc3\xa9&k=\xe3\x81\x93 HTTP/1.1") << QByteArray("127.0.0.1:5000");
    QTest::newRow("both beyond ASCII")
        << 1 << u"/\u00e9"_s << u"\u00e9"_s << QByteArray("GET /\xc3\xa9?\xc3\xa9 HTTP/1.1")
        << QByteArray("127.0.0.1:1");
}

void UpstreamRequestTest::head()
{
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, host);

    const UpstreamRequest request = firstRequest(quint16(port), path, query);
    QCOMPARE(targetProblem(request), std::nullopt);
    QCOMPARE(requestHead(request), requestLine + "\r\nhost: " + host +
                                       "\r\naccept-encoding: gzip\r\n"
                                       "user-agent: Portlantern/" PORTLANTERN_VERSION "\r\n\r\n");
}

void UpstreamRequestTest::unsafeTargets_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("shownAs");

    QTest::newRow("space in path") << u"/a b"_s << u""_s << u"/a%20b?"_s;
    QTest::newRow("header smuggled in path") << u"/a\r\nx: y"_s << u""_s << u"/a%0d%0ax:%20y?"_s;
    QTest::newRow("line feed in query") << u"/"_s << u"x=1\n"_s << u"/?x=1%0a"_s;
    QTest::newRow("fragment") << u"/a#b"_s << u""_s << u"/a%23b?"_s;
    QTest::newRow("tab") << u"/"_s << u"a\tb"_s << u"/?a%09b"_s;
    QTest::newRow("NUL") << QString::fromUtf16(u"/\0", 2) << u""_s << u"/%00?"_s;
    QTest::newRow("DEL") << u"/\u007f"_s << u""_s << u"/%7f?"_s;
    QTest::newRow("C1 control") << u"/\u0085"_s << u""_s << u"/\u0085?"_s;
    QTest::newRow("relative path") << u"info"_s << u""_s << u"info?"_s;
}

void UpstreamRequestTest::unsafeTargets()
{
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(QString, shownAs);

    const std::optional<QString> problem = targetProblem(firstRequest(5000, path, query));
    QVERIFY(problem);
    QVERIFY2(problem->startsWith(u"Refusing to send request target \"%1\": "_s.arg(shownAs)),
             qPrintable(*problem));
}

void UpstreamRequestTest::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("url");   // where the redirect leads, or null
    QTest::addColumn<QString>("error"); // what the failure says otherwise

    // All from http://127.0.0.1:5000/a/b?x=1
    QTest::newRow("absolute path") << QByteArray("/c") << u"http://127.0.0.1:5000/c"_s << QString();
    QTest::newRow("relative path")
        << QByteArray("c?d=1") << u"http://127.0.0.1:5000/a/c?d=1"_s << QString();
    QTest::newRow("dot segments") << QByteArray("../c") << u"http://127.0.0.1:5000/c"_s
                                  << QString();
    QTest::newRow("query only") << QByteArray("?y=2") << u"http://127.0.0.1:5000/a/b?y=2"_s
                                << QString();
    QTest::newRow("empty query kept")
        << QByteArray("/c?") << u"http://127.0.0.1:5000/c?"_s << QString();
    QTest::newRow("fragment dropped")
        << QByteArray("/c#top") << u"http://127.0.0.1:5000/c"_s << QString();
    QTest::newRow("space encoded")
        << QByteArray("/a b") << u"http://127.0.0.1:5000/a%20b"_s << QString();
    QTest::newRow("other port") << QByteArray("http://127.0.0.1:6000/z")
                                << u"http://127.0.0.1:6000/z"_s << QString();
    QTest::newRow("default port") << QByteArray("HTTP://127.0.0.1") << u"http://127.0.0.1/"_s
                                  << QString();
    QTest::newRow("other host") << QByteArray("http://example.com/x") << QString()
                                << u"Refusing to follow a redirect to http://example.com/x"_s;
    QTest::newRow("other host, scheme-relative")
        << QByteArray("//example.com/x") << QString()
        << u"Refusing to follow a redirect to http://example.com/x"_s;
    QTest::newRow("localhost by name")
        << QByteArray("http://localhost:5000/") << QString() << u"Refusing to follow a redirect"_s;
    QTest::newRow("IPv6 loopback")
        << QByteArray("http://[::1]:5000/") << QString() << u"Refusing to follow a redirect"_s;
    QTest::newRow("https") << QByteArray("https://127.0.0.1:5000/") << QString()
                           << u"Refusing to follow a redirect to https://127.0.0.1:5000/"_s;
    QTest::newRow("other scheme") << QByteArray("file:///etc/passwd") << QString()
                                  << u"Refusing to follow a redirect"_s;
}

void UpstreamRequestTest::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(QString, url);
    QFETCH(QString, error);

    UpstreamRequest from;
    from.port = 5000;
    from.target = "/a/b?x=1";
    const Outcome<UpstreamRequest> next = redirectedRequest(from, location);
    if (!url.isNull()) {
        QVERIFY2(next.ok(), failureText(next).constData());
        QCOMPARE(next.value->url(), url);
    } else {
        QVERIFY(!next.ok());
        QVERIFY2(next.failure->message().startsWith(error), qPrintable(next.failure->message()));
    }
}

QTEST_APPLESS_MAIN(UpstreamRequestTest)
#include "UpstreamRequestTest.moc"
