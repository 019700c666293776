// SPDX-License-Identifier: MIT

#include "proxy/upstream/MediaType.h"

#include <QTest>

class MediaTypeTest : public QObject
{
    Q_OBJECT
private slots:
    void parses_data();
    void parses();
    void refuses_data();
    void refuses();
};

void MediaTypeTest::parses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("subtype");
    QTest::addColumn<QByteArray>("charset"); // null when the parameter is absent

    QTest::newRow("bare") << QByteArray("text/plain") << QByteArray("text") << QByteArray("plain")
                          << QByteArray();
    QTest::newRow("white space at both ends")
        << QByteArray(" \ttext/plain \t") << QByteArray("text") << QByteArray("plain")
        << QByteArray();
    QTest::newRow("charset token") << QByteArray("text/plain;charset=utf-8") << QByteArray("text")
                                   << QByteArray("plain") << QByteArray("utf-8");
    QTest::newRow("white space around semicolons")
        << QByteArray("application/json \t; \tcharset=UTF-8 ; q=1") << QByteArray("application")
        << QByteArray("json") << QByteArray("UTF-8");
    QTest::newRow("name in any case, value quoted")
        << QByteArray("text/plain; ChArSeT=\"utf-8\"") << QByteArray("text") << QByteArray("plain")
        << QByteArray("utf-8");
    QTest::newRow("charset after another parameter")
        << QByteArray("text/html; level=1; charset=us-ascii") << QByteArray("text")
        << QByteArray("html") << QByteArray("us-ascii");
    QTest::newRow("first of two charsets")
        << QByteArray("text/plain; charset=a; charset=b") << QByteArray("text")
        << QByteArray("plain") << QByteArray("a");
    QTest::newRow("escapes in a quoted string")
        << QByteArray(R"(text/plain; charset="a\"b\\c\d")") << QByteArray("text")
        << QByteArray("plain") << QByteArray(R"(a"b\cd)");
    QTest::newRow("separators inside quotes")
        << QByteArray("text/plain; charset=\"a;b,c =d\"") << QByteArray("text")
        << QByteArray("plain") << QByteArray("a;b,c =d");
    QTest::newRow("empty quoted value")
        << QByteArray("text/plain; charset=\"\"") << QByteArray("text") << QByteArray("plain")
        << QByteArray("");
    QTest::newRow("bytes above 127 in tokens")
        << QByteArray("text/pl\xc3\xa4in; charset=caf\xc3\xa9") << QByteArray("text")
        << QByteArray("pl\xc3\xa4in") << QByteArray("caf\xc3\xa9");
}

void MediaTypeTest::parses()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, subtype);
    QFETCH(QByteArray, charset);

    const std::optional<MediaType> parsed = parseMediaType(text);
    QVERIFY(parsed);
    QCOMPARE(parsed->type, type);
    QCOMPARE(parsed->subtype, subtype);
    const std::optional<QByteArray> found = parsed->parameter("charset");
    QCOMPARE(found.has_value(), !charset.isNull());
    if (found)
        QCOMPARE(*found, charset);
}

void MediaTypeTest::refuses_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("no subtype") << QByteArray("text");
    QTest::newRow("empty subtype") << QByteArray("text/");
    QTest::newRow("empty type") << QByteArray("/plain");
    QTest::newRow("space before slash") << QByteArray("text /plain");
    QTest::newRow("trailing semicolon") << QByteArray("text/plain;");
    QTest::newRow("trailing semicolon and space") << QByteArray("text/plain; ");
    QTest::newRow("two media types") << QByteArray("text/html, text/plain");
    QTest::newRow("comma after a parameter") << QByteArray("text/plain; charset=utf-8, text/html");
    QTest::newRow("unclosed quote") << QByteArray("text/plain; charset=\"utf-8");
    QTest::newRow("backslash at the end") << QByteArray("text/plain; charset=\"utf-8\\");
    QTest::newRow("space before =") << QByteArray("text/plain; charset =utf-8");
    QTest::newRow("space after =") << QByteArray("text/plain; charset= utf-8");
    QTest::newRow("name without value") << QByteArray("text/plain; charset");
    QTest::newRow("empty value") << QByteArray("text/plain; charset=");
    QTest::newRow("control in type") << QByteArray("text/pl\x01"
                                                   "ain");
    QTest::newRow("control in quotes") << QByteArray("text/plain; charset=\"a\x7f\"");
    QTest::newRow("text after a quoted value") << QByteArray("text/plain; charset=\"a\"b");
    QTest::newRow("separator in a token value") << QByteArray("text/plain; charset=a/b");
}

void MediaTypeTest::refuses()
{
    QFETCH(QByteArray, text);
    QVERIFY(!parseMediaType(text));
}

QTEST_APPLESS_MAIN(MediaTypeTest)
#include "MediaTypeTest.moc"
