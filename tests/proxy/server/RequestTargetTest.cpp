// SPDX-License-Identifier: MIT

#include "proxy/server/RequestTarget.h"

#include <QTest>

class RequestTargetTest : public QObject
{
    Q_OBJECT
private slots:
    void normalises_data();
    void normalises();
    void rejects_data();
    void rejects();
};

void RequestTargetTest::normalises_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");

    QTest::newRow("root") << QByteArray("/") << "/"
                          << "";
    QTest::newRow("path and query") << QByteArray("/a/b?x=1&y=2") << "/a/b"
                                    << "x=1&y=2";
    QTest::newRow("empty query") << QByteArray("/info?") << "/info"
                                 << "";
    QTest::newRow("dot segments") << QByteArray("/a/./b/../c") << "/a/c"
                                  << "";
    QTest::newRow("trailing dot segment") << QByteArray("/a/b/..") << "/a/"
                                          << "";
    QTest::newRow("above the root") << QByteArray("/../../etc/passwd") << "/etc/passwd"
                                    << "";
    QTest::newRow("escaped dot segments") << QByteArray("/a/%2e%2E/b") << "/b"
                                          << "";
    QTest::newRow("empty segments stay") << QByteArray("//a//b/") << "//a//b/"
                                         << "";
    QTest::newRow("dots inside segments stay")
        << QByteArray("/.a/a./..b/b../.../x.json") << "/.a/a./..b/b../.../x.json"
        << "";
    QTest::newRow("a last dot segment keeps its slash") << QByteArray("/a/.") << "/a/"
                                                        << "";
    QTest::newRow("the root's dot segment") << QByteArray("/.?q") << "/"
                                            << "q";
    QTest::newRow("unreserved escapes decoded")
        << QByteArray("/%7euser/%41%2d%5F?%61=%7E") << "/~user/A-_"
        << "a=~";
    QTest::newRow("reserved escapes kept upper-case")
        << QByteArray("/a%2fb%3a?q=%c3%a9&s=%2f") << "/a%2Fb%3A"
        << "q=%C3%A9&s=%2F";
    QTest::newRow("query keeps dots and slashes") << QByteArray("/x?./../y/?z") << "/x"
                                                  << "./../y/?z";
    QTest::newRow("only the first question mark splits") << QByteArray("/a?b?c") << "/a"
                                                         << "b?c";
    QTest::newRow("fragment cut off") << QByteArray("/a?b=1#frag") << "/a"
                                      << "b=1";
    QTest::newRow("question mark inside the fragment") << QByteArray("/a#f?x") << "/a"
                                                       << "";
    QTest::newRow("sub-delimiters stay")
        << QByteArray("/p;v=1,2/@:!$'()*+?a=b&c=d;e") << "/p;v=1,2/@:!$'()*+"
        << "a=b&c=d;e";
    QTest::newRow("characters a URI may not hold")
        << QByteArray("/a b\"<>\\^`{|}[]?q={x}|y z") << "/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"
        << "q=%7Bx%7D%7Cy%20z";
    QTest::newRow("bytes above ASCII") << QByteArray("/caf\xc3\xa9?n=\xff") << "/caf%C3%A9"
                                       << "n=%FF";
    QTest::newRow("line breaks and controls")
        << QByteArray("/a\r\nHost: evil?x\t\x7f") << "/a%0D%0AHost:%20evil"
        << "x%09%7F";
}

void RequestTargetTest::normalises()
{
    QFETCH(QByteArray, target);
    const std::optional<RequestTarget> parsed = RequestTarget::parse(target);
    QVERIFY(parsed);
    QTEST(parsed->path, "path");
    QTEST(parsed->query, "query");
}

void RequestTargetTest::rejects_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("absolute form") << QByteArray("http://example.com/a");
    QTest::newRow("authority form") << QByteArray("example.com:80");
    QTest::newRow("asterisk") << QByteArray("*");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("non-hex escape") << QByteArray("/a%zz");
    QTest::newRow("escape cut short") << QByteArray("/a%4");
    QTest::newRow("lone percent in query") << QByteArray("/a?b=%");
}

void RequestTargetTest::rejects()
{
    QFETCH(QByteArray, target);
    QVERIFY(!RequestTarget::parse(target));
}

QTEST_GUILESS_MAIN(RequestTargetTest)
#include "RequestTargetTest.moc"
