// SPDX-License-Identifier: MIT

#include "proxy/upstream/GzipDecoder.h"
#include "proxy/upstream/GzipCompress.h"

#include <QTest>

// Every input is fed whole and one byte at a time, as the body may arrive.
class GzipDecoderTest : public QObject
{
    Q_OBJECT
private slots:
    void inflates_data();
    void inflates();
};

namespace {

const QByteArray plain = QByteArray("{\"FULL_PATH\":\"/\",\"CONTENTS\":{}}").repeated(500);

QByteArray corrupted(QByteArray compressed)
{
    compressed[compressed.size() / 2] = char(compressed[compressed.size() / 2] ^ 0x5a);
    return compressed;
}

} // namespace

void GzipDecoderTest::inflates_data()
{
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<QByteArray>("inflated"); // null when decoding fails
    QTest::addColumn<QString>("error");

    QTest::newRow("one member") << gzipCompress(plain) << plain << QString();
    QTest::newRow("two members") << gzipCompress("abc") + gzipCompress("def")
                                 << QByteArray("abcdef") << QString();
    QTest::newRow("empty body") << QByteArray() << QByteArray("") << QString();
    QTest::newRow("empty member") << gzipCompress("") << QByteArray("") << QString();
    QTest::newRow("cut short") << gzipCompress(plain).chopped(4) << QByteArray()
                               << QString("Corrupt gzip body: it ends too early");
    QTest::newRow("corrupt data") << corrupted(gzipCompress(plain)) << QByteArray()
                                  << QString("Corrupt gzip body");
    QTest::newRow("not gzip") << plain << QByteArray() << QString("Corrupt gzip body");
    QTest::newRow("garbage after a member")
        << gzipCompress("abc") + "trailing" << QByteArray() << QString("Corrupt gzip body");
}

void GzipDecoderTest::inflates()
{
    QFETCH(QByteArray, compressed);
    QFETCH(QByteArray, inflated);
    QFETCH(QString, error);

    for (bool bytewise : {false, true}) {
        GzipDecoder decoder;
        QByteArray out;
        bool ok = true;
        if (bytewise) {
            for (qsizetype i = 0; i < compressed.size() && ok; ++i)
                ok = decoder.feed(QByteArrayView(compressed).sliced(i, 1), out);
        } else {
            ok = decoder.feed(compressed, out);
        }
        ok = decoder.finish() && ok;
        if (!inflated.isNull()) {
            QVERIFY2(ok, qPrintable(decoder.error()));
            QCOMPARE(out, inflated);
        } else {
            QVERIFY(!ok);
            QVERIFY2(decoder.error().startsWith(error), qPrintable(decoder.error()));
        }
    }
}

QTEST_APPLESS_MAIN(GzipDecoderTest)
#include "GzipDecoderTest.moc"
