// SPDX-License-Identifier: MIT

#include "proxy/upstream/Utf8Validation.h"

#include <QByteArray>
#include <QList>
#include <QTest>

#include <random>

// The check reads 32 bytes at a time and carries the last bytes of a block
// into the next, so every sequence is judged at offsets that put it inside a
// block, across the edge of one, and in the short rest at the end, against
// RFC 3629's table read byte by byte.
class Utf8ValidationTest : public QObject
{
    Q_OBJECT
private slots:
    void agreesOnEverySequenceOfUpToThreeBytes();
    void agreesOnFourByteSequences();
    void agreesOnMixedTextOfManyBlocks();
    void namedCases_data();
    void namedCases();
};

namespace {

// RFC 3629, section 4: the well-formed byte sequences, one at a time.
bool wellFormed(QByteArrayView text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const qsizetype size = text.size();
    for (qsizetype at = 0; at < size;) {
        const unsigned char lead = bytes[at];
        int length = 1;
        unsigned char low = 0x80, high = 0xbf; // the second byte's range
        if (lead <= 0x7f) {
            ++at;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead == 0xe0) {
            length = 3, low = 0xa0;
        } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
            length = 3;
        } else if (lead == 0xed) {
            length = 3, high = 0x9f;
        } else if (lead == 0xf0) {
            length = 4, low = 0x90;
        } else if (lead >= 0xf1 && lead <= 0xf3) {
            length = 4;
        } else if (lead == 0xf4) {
            length = 4, high = 0x8f;
        } else {
            return false;
        }
        if (at + length > size)
            return false;
        if (bytes[at + 1] < low || bytes[at + 1] > high)
            return false;
        for (int i = 2; i < length; ++i) {
            if (bytes[at + i] < 0x80 || bytes[at + i] > 0xbf)
                return false;
        }
        at += length;
    }
    return true;
}

// A byte from each range that a rule of the table or of the check turns on.
const QList<unsigned char> edges{0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff};

// Where a sequence is put: the start of a block, across the first block's
// edge, and inside the rest of 16 bytes that is read padded.
const QList<qsizetype> offsets{0, 29, 30, 31, 45};

bool agree(QByteArrayView text, QByteArray *failing)
{
    if (isWhollyValidUtf8(text) == wellFormed(text))
        return true;
    *failing = text.toByteArray().toHex(' ');
    return false;
}

// ASCII up to the offset, then the sequence and what follows it; one buffer
// for the millions of texts.
class Placed
{
public:
    explicit Placed(qsizetype offset)
        : m_text(offset + 8, 'a')
        , m_offset(offset)
    {
    }
    char *at() { return m_text.data() + m_offset; }
    QByteArrayView upTo(qsizetype sequenceBytes) const
    {
        return QByteArrayView(m_text).first(m_offset + sequenceBytes);
    }

private:
    QByteArray m_text;
    qsizetype m_offset;
};

} // namespace

void Utf8ValidationTest::agreesOnEverySequenceOfUpToThreeBytes()
{
    QByteArray failing;
    for (const qsizetype offset : offsets) {
        Placed text(offset);
        for (int first = 0; first < 256; ++first) {
            for (int second = 0; second < 256; ++second) {
                text.at()[0] = char(first);
                text.at()[1] = char(second);
                text.at()[3] = 'b';
                if (!agree(text.upTo(1), &failing) || !agree(text.upTo(2), &failing))
                    QFAIL(failing.constData());
                for (const unsigned char third : edges) {
                    text.at()[2] = char(third);
                    if (!agree(text.upTo(3), &failing) || !agree(text.upTo(4), &failing))
                        QFAIL(failing.constData());
                }
            }
        }
    }
}

void Utf8ValidationTest::agreesOnFourByteSequences()
{
    QByteArray failing;
    for (const qsizetype offset : offsets) {
        Placed text(offset);
        text.at()[4] = 'z';
        for (const unsigned char first : edges) {
            for (const unsigned char second : edges) {
                for (const unsigned char third : edges) {
                    for (const unsigned char fourth : edges) {
                        text.at()[0] = char(first);
                        text.at()[1] = char(second);
                        text.at()[2] = char(third);
                        text.at()[3] = char(fourth);
                        if (!agree(text.upTo(4), &failing) || !agree(text.upTo(5), &failing))
                            QFAIL(failing.constData());
                    }
                }
            }
        }
    }
}

void Utf8ValidationTest::agreesOnMixedTextOfManyBlocks()
{
    const QList<QByteArray> pieces{"a",
                                   "name_",
                                   "\xc3\xb6",
                                   "\xe3\x81\x93",
                                   "\xf0\x9f\x8e\xb5",
                                   "\xf4\x8f\xbf\xbf",
                                   "\xed\x9f\xbf",
                                   QByteArray(40, 'x'),
                                   "\x80",
                                   "\xed\xa0\x80",
                                   "\xf4\x90\x80\x80",
                                   "\xe0\x9f\xbf",
                                   "\xc1\xbf",
                                   "\xf5"};
    const qsizetype validPieces = 8;
    std::mt19937 generator(20261218);
    QByteArray failing;
    int invalid = 0;
    for (int round = 0; round < 200000; ++round) {
        QByteArray text;
        const qsizetype length = qsizetype(generator() % 200);
        const bool faulty = generator() % 3 == 0;
        while (text.size() < length) {
            const auto choice =
                generator() % (faulty && generator() % 8 == 0 ? pieces.size() : validPieces);
            text += pieces.at(qsizetype(choice));
        }
        if (faulty && generator() % 2 == 0 && !text.isEmpty())
            text.chop(1); // may cut the last sequence short
        invalid += !wellFormed(text);
        if (!agree(text, &failing))
            QFAIL(failing.constData());
    }
    // Both verdicts must have been tried, many times.
    QVERIFY2(invalid > 10000, qPrintable(QString::number(invalid)));
    QVERIFY2(invalid < 190000, qPrintable(QString::number(invalid)));
}

void Utf8ValidationTest::namedCases_data()
{
    QTest::addColumn<QByteArray>("sequence");
    QTest::addColumn<bool>("valid");

    QTest::newRow("U+007F") << QByteArray("\x7f") << true;
    QTest::newRow("U+0080") << QByteArray("\xc2\x80") << true;
    QTest::newRow("U+07FF") << QByteArray("\xdf\xbf") << true;
    QTest::newRow("U+0800") << QByteArray("\xe0\xa0\x80") << true;
    QTest::newRow("U+D7FF, before the surrogates") << QByteArray("\xed\x9f\xbf") << true;
    QTest::newRow("U+E000, after them") << QByteArray("\xee\x80\x80") << true;
    QTest::newRow("U+FFFF") << QByteArray("\xef\xbf\xbf") << true;
    QTest::newRow("U+10000") << QByteArray("\xf0\x90\x80\x80") << true;
    QTest::newRow("U+10FFFF") << QByteArray("\xf4\x8f\xbf\xbf") << true;
    QTest::newRow("overlong two bytes") << QByteArray("\xc0\xaf") << false;
    QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << false;
    QTest::newRow("overlong four bytes") << QByteArray("\xf0\x80\x80\xaf") << false;
    QTest::newRow("surrogate U+D800") << QByteArray("\xed\xa0\x80") << false;
    QTest::newRow("surrogate U+DFFF") << QByteArray("\xed\xbf\xbf") << false;
    QTest::newRow("U+110000") << QByteArray("\xf4\x90\x80\x80") << false;
    QTest::newRow("lead F5") << QByteArray("\xf5\x80\x80\x80") << false;
    QTest::newRow("lead FF") << QByteArray("\xff") << false;
    QTest::newRow("stray continuation") << QByteArray("\x80") << false;
    QTest::newRow("continuation too many") << QByteArray("\xc3\xa9\xa9") << false;
    QTest::newRow("continuation missing") << QByteArray("\xe3\x81z") << false;
    QTest::newRow("cut at the end") << QByteArray("\xf0\x9f\x8e") << false;
}

// Each case at every offset over three blocks, after ASCII and after text
// with a non-ASCII character in every block, with more text after it and none.
void Utf8ValidationTest::namedCases()
{
    QFETCH(QByteArray, sequence);
    QFETCH(bool, valid);

    QCOMPARE(wellFormed(sequence), valid);
    for (qsizetype offset = 0; offset < 96; ++offset) {
        QByteArray accented;
        while (accented.size() + 2 <= offset)
            accented += "\xc3\xa9";
        accented += QByteArray(offset - accented.size(), 'a');
        for (const QByteArray &before : {QByteArray(offset, 'a'), accented}) {
            const QByteArray text = before + sequence;
            const QByteArray where = "at offset " + QByteArray::number(offset);
            QVERIFY2(isWhollyValidUtf8(text) == valid, where.constData());
            QVERIFY2(isWhollyValidUtf8(text + "tail \xc3\xa9 text") == valid, where.constData());
        }
    }
}

QTEST_APPLESS_MAIN(Utf8ValidationTest)
#include "Utf8ValidationTest.moc"
