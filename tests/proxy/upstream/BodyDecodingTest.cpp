// SPDX-License-Identifier: MIT

#include "proxy/upstream/BodyDecoding.h"
#include "proxy/upstream/OutcomeText.h"

#include <QTest>

using namespace Qt::StringLiterals;

// A null content type stands for a reply without the header. An expected
// text that is null means the decoding fails with a message holding "error".
class BodyDecodingTest : public QObject
{
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void eachAnswerChoosesAnew();
};

namespace {

const QByteArray eAcute = "\xc3\xa9"; // é in UTF-8, Ã© in Latin-1
const QString asLatin1 = u"\u00c3\u00a9"_s;
const QString asUtf8 = u"\u00e9"_s;

void row(const char *name, const QByteArray &contentType, const QByteArray &body,
         const QString &text)
{
    QTest::newRow(name) << contentType << body << text << QString();
}

void failingRow(const char *name, const QByteArray &contentType, const QByteArray &body,
                const QString &error)
{
    QTest::newRow(name) << contentType << body << QString() << error;
}

} // namespace

void BodyDecodingTest::decodes_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");

    // Which decoding the header chooses.
    row("no content type", QByteArray(), eAcute, asLatin1);
    row("no charset", "text/plain", eAcute, asLatin1);
    row("charset utf-8", "text/plain; charset=utf-8", eAcute, asUtf8);
    row("charset UTF-8", "text/plain; charset=UTF-8", eAcute, asUtf8);
    row("charset quoted", "text/plain; charset=\"Utf-8\"", eAcute, asUtf8);
    row("charset csutf8", "text/plain; charset=csUTF8", eAcute, asUtf8);
    row("charset utf8 is not in the table", "text/plain; charset=utf8", eAcute, asLatin1);
    row("unknown charset", "text/plain; charset=utf-16", eAcute, asLatin1);
    row("empty charset", "text/plain; charset=\"\"", eAcute, asLatin1);
    row("charset latin1", "text/plain; charset=latin1", "\xe9", u"\u00e9"_s);
    row("charset ascii", "text/plain; charset=ANSI_X3.4-1968", "plain", u"plain"_s);

    // JSON is UTF-8 by definition, unless the header says otherwise.
    row("json without charset", "application/json", eAcute, asUtf8);
    row("json type in upper case", "Application/JSON", eAcute, asUtf8);
    row("json suffix", "application/vnd.oscquery+json", eAcute, asUtf8);
    row("json with latin-1", "application/json; charset=iso-8859-1", eAcute, asLatin1);
    row("json with another parameter", "application/json; q=1", eAcute, asUtf8);
    row("jsonp is no json", "application/jsonp", eAcute, asLatin1);
    row("json without charset drops the BOM", "application/json", "\xef\xbb\xbf{}", u"{}"_s);
    failingRow("json without charset, invalid UTF-8", "application/json", "\xc3\x28",
               u"not valid UTF-8"_s);

    // Content types that do not parse fail whatever the body.
    failingRow("trailing semicolon", "text/plain;", "fine", u"Invalid content type"_s);
    failingRow("two media types", "text/plain, text/html", "fine", u"Invalid content type"_s);
    failingRow("unclosed quote", "text/plain; charset=\"utf-8", "fine", u"Invalid content type"_s);

    // UTF-8, strictly.
    const QByteArray utf8 = "text/plain; charset=utf-8";
    row("empty body", utf8, "", u""_s);
    row("leading BOM dropped", utf8,
        "\xef\xbb\xbf"
        "A",
        u"A"_s);
    row("only a BOM", utf8, "\xef\xbb\xbf", u""_s);
    row("later BOM kept", utf8, "A\xef\xbb\xbf", u"A\ufeff"_s);
    row("BOM kept under Latin-1", QByteArray(), "\xef\xbb\xbf", u"\u00ef\u00bb\u00bf"_s);
    row("longest forms", utf8, "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
        u"\u007f\u07ff\uffff"_s + QString::fromUcs4(U"\U0010ffff", 1));
    row("last code point before the surrogates", utf8, "\xed\x9f\xbf", u"\ud7ff"_s);
    row("four-byte sequence", utf8, "\xf0\x9f\x98\x80", QString::fromUcs4(U"\U0001f600", 1));
    row("NUL", utf8, QByteArray("a\0b", 3), QString::fromUtf16(u"a\0b", 3));
    failingRow("stray continuation byte", utf8, "a\x80", u"not valid UTF-8 (at byte 1)"_s);
    failingRow("truncated at the end", utf8, "ab\xe2\x82", u"not valid UTF-8 (at byte 2)"_s);
    failingRow("missing continuation", utf8, "\xe2\x28\xa1", u"not valid UTF-8"_s);
    failingRow("overlong two bytes", utf8, "\xc0\xaf", u"not valid UTF-8"_s);
    failingRow("overlong three bytes", utf8, "\xe0\x80\xaf", u"not valid UTF-8"_s);
    failingRow("overlong four bytes", utf8, "\xf0\x80\x80\xaf", u"not valid UTF-8"_s);
    failingRow("surrogate", utf8, "\xed\xa0\x80", u"not valid UTF-8"_s);
    failingRow("above U+10FFFF", utf8, "\xf4\x90\x80\x80", u"not valid UTF-8"_s);
    failingRow("lead byte F5", utf8, "\xf5\x80\x80\x80", u"not valid UTF-8"_s);
    failingRow("lead byte FF", utf8, "\xff", u"not valid UTF-8"_s);
    row("invalid UTF-8 without charset is Latin-1", QByteArray(), "\xff\x80", u"\u00ff\u0080"_s);

    // US-ASCII, strictly.
    row("ascii up to 0x7F", "text/plain; charset=us-ascii", "a\x7f", u"a\u007f"_s);
    failingRow("0x80 under us-ascii", "text/plain; charset=us-ascii", "a\x80",
               u"not valid US-ASCII (at byte 1)"_s);
    failingRow("0x80 under csASCII", "text/plain; charset=csASCII", "\x80",
               u"not valid US-ASCII"_s);

    // Latin-1 takes every byte.
    row("every byte under Latin-1", "text/plain; charset=iso-8859-1", QByteArray("\x00\x80\xff", 3),
        QString::fromUtf16(u"\u0000\u0080\u00ff", 3));
}

void BodyDecodingTest::decodes()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QFETCH(QString, error);

    const std::optional<QByteArray> header =
        contentType.isNull() ? std::nullopt : std::optional(contentType);
    const Outcome<QString> outcome = decodeBody(body, header);
    if (!text.isNull()) {
        QVERIFY2(outcome.ok(), failureText(outcome).constData());
        QCOMPARE(*outcome.value, text);
    } else {
        QVERIFY2(!outcome.ok(), qPrintable(outcome.value.value_or(QString())));
        QVERIFY2(outcome.failure->message().contains(error),
                 qPrintable(outcome.failure->message()));
    }
}

// A service names one content type in every answer, but may change it: the
// verdict on one answer's header never stands for another's.
void BodyDecodingTest::eachAnswerChoosesAnew()
{
    const QByteArray longJson =
        "application/json; " + QByteArray("x=y; ").repeated(60) + "charset=iso-8859-1";
    const QList<std::pair<QByteArray, std::optional<Charset>>> answers{
        {"application/json", Charset::Utf8},
        {"application/json", Charset::Utf8},
        {"text/plain", Charset::Latin1},
        {"application/json", Charset::Utf8},
        {"text/plain; charset=us-ascii", Charset::UsAscii},
        {"text/plain; charset=us-ascii x", std::nullopt},
        {"text/plain; charset=us-ascii", Charset::UsAscii},
        {"Text/Plain; charset=UTF-8", Charset::Utf8},
        {longJson, Charset::Latin1},
        {"application/json", Charset::Utf8},
        {longJson, Charset::Latin1},
    };
    for (const auto &[contentType, charset] : answers) {
        const Outcome<Charset> chosen = charsetFor(contentType);
        QCOMPARE(chosen.ok(), charset.has_value());
        if (charset)
            QCOMPARE(*chosen.value, *charset);
    }
}

QTEST_APPLESS_MAIN(BodyDecodingTest)
#include "BodyDecodingTest.moc"
