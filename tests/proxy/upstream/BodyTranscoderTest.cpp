// SPDX-License-Identifier: MIT

#include "proxy/upstream/BodyTranscoder.h"

#include <QTest>

#include <limits>

Q_DECLARE_METATYPE(Charset)

// The body as it arrives: in one piece, byte by byte and in two pieces split
// at every point, so a sequence or a byte-order mark cut between two reads is
// judged like a whole one. A null text means the body fails with that error.
class BodyTranscoderTest : public QObject
{
    Q_OBJECT
private slots:
    void transcodes_data();
    void transcodes();
    void refusesPastTheLimit_data();
    void refusesPastTheLimit();
    void findsTheFirstOtherByteAtEveryOffset();
};

namespace {

struct Result
{
    QByteArray text;
    QString error;
};

Result transcode(Charset charset, const QList<QByteArrayView> &pieces, qsizetype maxBytes)
{
    BodyTranscoder transcoder(charset, maxBytes);
    for (const QByteArrayView piece : pieces) {
        if (!transcoder.feed(piece))
            return {QByteArray(), transcoder.error()};
    }
    if (!transcoder.finish())
        return {QByteArray(), transcoder.error()};
    return {transcoder.takeText(), QString()};
}

} // namespace

void BodyTranscoderTest::transcodes_data()
{
    QTest::addColumn<Charset>("charset");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("text"); // null when the body fails
    QTest::addColumn<QString>("error");

    const QByteArray mixed = "Gr\xc3\xb6\xc3\x9f"
                             "e \xe3\x81\x93\xe3\x82\x93 \xf0\x9f\x8e\xb5 ok";
    QTest::newRow("utf-8 kept as it is") << Charset::Utf8 << mixed << mixed << QString();
    QTest::newRow("utf-8 byte-order mark dropped")
        << Charset::Utf8 << "\xef\xbb\xbf" + mixed << mixed << QString();
    QTest::newRow("utf-8 second byte-order mark kept")
        << Charset::Utf8 << QByteArray("\xef\xbb\xbf\xef\xbb\xbfx") << QByteArray("\xef\xbb\xbfx")
        << QString();
    QTest::newRow("utf-8 lone start of a byte-order mark")
        << Charset::Utf8 << QByteArray("\xef\xbb") << QByteArray() << u"Body is not valid UTF-8"_qs;
    QTest::newRow("utf-8 empty") << Charset::Utf8 << QByteArray("") << QByteArray("") << QString();
    QTest::newRow("utf-8 truncated at the end")
        << Charset::Utf8 << QByteArray("ok \xe3\x81") << QByteArray()
        << u"Body is not valid UTF-8 (at byte 3)"_qs;
    QTest::newRow("utf-8 overlong") << Charset::Utf8 << QByteArray("a\xc0\xaf") << QByteArray()
                                    << u"Body is not valid UTF-8 (at byte 1)"_qs;
    QTest::newRow("utf-8 surrogate") << Charset::Utf8 << QByteArray("ab\xed\xa0\x80")
                                     << QByteArray() << u"Body is not valid UTF-8 (at byte 2)"_qs;
    QTest::newRow("utf-8 above U+10FFFF") << Charset::Utf8 << QByteArray("\xf4\x90\x80\x80")
                                          << QByteArray() << u"Body is not valid UTF-8"_qs;
    QTest::newRow("utf-8 stray continuation after ascii run")
        << Charset::Utf8 << QByteArray("0123456789abcdef\x80") << QByteArray()
        << u"Body is not valid UTF-8 (at byte 16)"_qs;
    QTest::newRow("latin-1 to utf-8") << Charset::Latin1 << QByteArray("caf\xe9 \xff!")
                                      << QByteArray("caf\xc3\xa9 \xc3\xbf!") << QString();
    QTest::newRow("us-ascii kept")
        << Charset::UsAscii << QByteArray("plain text") << QByteArray("plain text") << QString();
    QTest::newRow("us-ascii 0x80") << Charset::UsAscii << QByteArray("plain\x80") << QByteArray()
                                   << u"Body is not valid US-ASCII (at byte 5)"_qs;
}

void BodyTranscoderTest::transcodes()
{
    QFETCH(Charset, charset);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    const qsizetype unlimited = std::numeric_limits<qsizetype>::max();
    QList<QList<QByteArrayView>> arrivals{{body}};
    QList<QByteArrayView> bytes;
    for (qsizetype i = 0; i < body.size(); ++i)
        bytes.append(QByteArrayView(body).sliced(i, 1));
    arrivals.append(bytes);
    for (qsizetype split = 1; split < body.size(); ++split)
        arrivals.append({QByteArrayView(body).first(split), QByteArrayView(body).sliced(split)});

    for (const QList<QByteArrayView> &pieces : std::as_const(arrivals)) {
        const Result result = transcode(charset, pieces, unlimited);
        const QByteArray how = QByteArray::number(pieces.size()) + " pieces";
        if (text.isNull()) {
            QVERIFY2(result.text.isNull(), how.constData());
            QVERIFY2(result.error.startsWith(error), qPrintable(how + ": " + result.error));
        } else {
            QVERIFY2(result.error.isEmpty(), qPrintable(how + ": " + result.error));
            QCOMPARE(result.text, text);
        }
    }
}

void BodyTranscoderTest::refusesPastTheLimit_data()
{
    QTest::addColumn<Charset>("charset");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fits"); // in 8 bytes of text

    QTest::newRow("utf-8 at the limit") << Charset::Utf8 << QByteArray("12345678") << true;
    QTest::newRow("utf-8 past it") << Charset::Utf8 << QByteArray("123456789") << false;
    QTest::newRow("latin-1 bytes fit, their text not")
        << Charset::Latin1 << QByteArray("\xe9\xe9\xe9\xe9\xe9") << false;
    QTest::newRow("latin-1 text at the limit")
        << Charset::Latin1 << QByteArray("\xe9\xe9\xe9\xe9") << true;
}

void BodyTranscoderTest::refusesPastTheLimit()
{
    QFETCH(Charset, charset);
    QFETCH(QByteArray, body);
    QFETCH(bool, fits);

    const Result result =
        transcode(charset, {QByteArrayView(body).first(2), QByteArrayView(body).sliced(2)}, 8);
    if (fits) {
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    } else {
        QCOMPARE(result.error, u"Body larger than the limit of 8 bytes"_qs);
    }
}

QTEST_APPLESS_MAIN(BodyTranscoderTest)
#include "BodyTranscoderTest.moc"

// ASCII is scanned a word at a time; a byte above 0x7f is found, and judged,
// wherever it falls in or across the words, whole or split between reads.
void BodyTranscoderTest::findsTheFirstOtherByteAtEveryOffset()
{
    const qsizetype unlimited = std::numeric_limits<qsizetype>::max();
    const QByteArray ascii(70, 'a');
    for (qsizetype at = 0; at <= ascii.size(); ++at) {
        const QByteArray where = "at offset " + QByteArray::number(at);
        const QByteArray stray = QByteArray(ascii).insert(at, '\x80');
        const QByteArray letter = QByteArray(ascii).insert(at, "\xc3\xa9");
        const QByteArray latin1 = QByteArray(ascii).insert(at, '\xe9');
        for (const qsizetype split : {qsizetype(0), qsizetype(17), qsizetype(33)}) {
            const auto pieces = [split](const QByteArray &body) {
                return QList<QByteArrayView>{QByteArrayView(body).first(split),
                                             QByteArrayView(body).sliced(split)};
            };
            const QByteArray how = where + ", split at " + QByteArray::number(split);
            QCOMPARE(transcode(Charset::Utf8, pieces(stray), unlimited).error,
                     u"Body is not valid UTF-8 (at byte %1)"_qs.arg(at));
            QCOMPARE(transcode(Charset::UsAscii, pieces(stray), unlimited).error,
                     u"Body is not valid US-ASCII (at byte %1)"_qs.arg(at));
            const Result kept = transcode(Charset::Utf8, pieces(letter), unlimited);
            QVERIFY2(kept.error.isEmpty(), qPrintable(how + ": " + kept.error));
            QCOMPARE(kept.text, letter);
            QCOMPARE(transcode(Charset::Latin1, pieces(latin1), unlimited).text, letter);
        }
    }
}
