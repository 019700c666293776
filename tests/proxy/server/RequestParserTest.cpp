// SPDX-License-Identifier: MIT

#include "proxy/server/RequestParser.h"

#include <QTest>

// The 16 KiB head limit holds for the request line and the header fields
// together, whether the head arrives in one piece or in many.
class RequestParserTest : public QObject
{
    Q_OBJECT
private slots:
    void headLimitHoldsHoweverTheHeadArrives_data();
    void headLimitHoldsHoweverTheHeadArrives();
    void chunkedBodyEndsHoweverItArrives_data();
    void chunkedBodyEndsHoweverItArrives();
    void eachRequestOfAConnectionStartsAnew();
};

Q_DECLARE_METATYPE(RequestParser::Status)

namespace {

constexpr qsizetype limit = 16 * 1024;

// A GET whose head, final blank line included, is length bytes long: the
// request line takes targetShare of it, one padding field the rest.
QByteArray headOfLength(qsizetype length, double targetShare)
{
    const QByteArray fixed = "GET / HTTP/1.1\r\nHost: proxy\r\nX-Pad: \r\n\r\n";
    const qsizetype padding = length - fixed.size();
    const qsizetype inTarget = qsizetype(double(padding) * targetShare);
    return "GET /" + QByteArray(inTarget, 't') +
           " HTTP/1.1\r\nHost: proxy\r\nX-Pad: " + QByteArray(padding - inTarget, 'p') + "\r\n\r\n";
}

QByteArray manyFields(qsizetype length)
{
    QByteArray head = "GET / HTTP/1.1\r\nHost: proxy\r\n";
    for (int i = 0; head.size() + 2 < length; ++i)
        head += "X-F" + QByteArray::number(i) + ": v\r\n";
    return head + "\r\n";
}

// Where the head is cut into the pieces that arrive one after another.
QList<qsizetype> cuts(const QByteArray &head, const QByteArray &how)
{
    const qsizetype lineEnd = head.indexOf("\r\n") + 2;
    if (how == "one piece")
        return {};
    if (how == "after the request line")
        return {lineEnd};
    if (how == "inside the request line")
        return {lineEnd / 2};
    if (how == "inside the last field")
        return {head.size() - 100};
    if (how == "before the blank line")
        return {head.size() - 2};
    if (how == "at the limit")
        return {std::min(limit, head.size() - 1)};
    QList<qsizetype> every;
    const qsizetype step = how == "byte by byte" ? 1 : 1000;
    for (qsizetype at = step; at < head.size(); at += step)
        every.append(at);
    return every;
}

} // namespace

void RequestParserTest::headLimitHoldsHoweverTheHeadArrives_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QList<qsizetype>>("pieceEnds");
    QTest::addColumn<RequestParser::Status>("expected");

    const QList<std::pair<const char *, std::pair<QByteArray, RequestParser::Status>>> heads = {
        {"9 KiB target and 9 KiB field",
         {headOfLength(18 * 1024, 0.5), RequestParser::Status::HeadTooLarge}},
        {"exactly 16 KiB, split between line and field",
         {headOfLength(limit, 0.5), RequestParser::Status::Complete}},
        {"one byte over, split between line and field",
         {headOfLength(limit + 1, 0.5), RequestParser::Status::HeadTooLarge}},
        {"exactly 16 KiB in the request line",
         {headOfLength(limit, 1.0), RequestParser::Status::Complete}},
        {"one byte over in the request line",
         {headOfLength(limit + 1, 1.0), RequestParser::Status::HeadTooLarge}},
        {"one byte over in the field",
         {headOfLength(limit + 1, 0.0), RequestParser::Status::HeadTooLarge}},
        {"many small fields, one byte over",
         {manyFields(limit + 1), RequestParser::Status::HeadTooLarge}},
        {"many small fields under the limit",
         {manyFields(limit - 64), RequestParser::Status::Complete}},
    };
    const QList<QByteArray> splits = {"one piece",
                                      "after the request line",
                                      "inside the request line",
                                      "inside the last field",
                                      "before the blank line",
                                      "at the limit",
                                      "in 1000-byte pieces",
                                      "byte by byte"};
    for (const auto &[name, head] : heads) {
        for (const QByteArray &split : splits) {
            QTest::addRow("%s, %s", name, split.constData())
                << head.first << cuts(head.first, split) << head.second;
        }
    }
}

void RequestParserTest::headLimitHoldsHoweverTheHeadArrives()
{
    QFETCH(QByteArray, head);
    QFETCH(QList<qsizetype>, pieceEnds);
    QFETCH(RequestParser::Status, expected);

    RequestParser parser(limit);
    QByteArray input;
    qsizetype sent = 0;
    RequestParser::Status status = RequestParser::Status::NeedMore;
    for (const qsizetype end : pieceEnds + QList<qsizetype>{head.size()}) {
        input += head.mid(sent, end - sent);
        sent = end;
        status = parser.feed(input);
        if (status != RequestParser::Status::NeedMore)
            break;
    }
    QCOMPARE(status, expected);
    if (expected == RequestParser::Status::Complete) {
        QCOMPARE(sent, head.size());
        QVERIFY(parser.target().startsWith('/'));
        QCOMPARE(parser.target().size(), head.indexOf(" HTTP/1.1") - 4);
        QVERIFY(input.isEmpty());
    }
}

void RequestParserTest::chunkedBodyEndsHoweverItArrives_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("one chunk") << QByteArray("5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("no chunk") << QByteArray("0\r\n\r\n");
    QTest::newRow("no chunk, a trailer") << QByteArray("0\r\nX-Trailer: 1\r\n\r\n");
}

// A byte at a time, as a slow client sends it; the request after it stays.
void RequestParserTest::chunkedBodyEndsHoweverItArrives()
{
    QFETCH(QByteArray, body);
    const QByteArray next = "GET /next HTTP/1.1\r\n";
    const QByteArray bytes =
        "POST /in HTTP/1.1\r\nHost: proxy\r\nTransfer-Encoding: chunked\r\n\r\n" + body + next;

    RequestParser parser(limit);
    QByteArray input;
    qsizetype sent = 0;
    RequestParser::Status status = RequestParser::Status::NeedMore;
    while (status == RequestParser::Status::NeedMore && sent < bytes.size()) {
        input += bytes[sent++];
        status = parser.feed(input);
    }
    QCOMPARE(status, RequestParser::Status::Complete);
    QCOMPARE(parser.target(), QByteArray("/in"));
    QCOMPARE(input + bytes.mid(sent), next);
}

// One parser reads a kept-open connection's requests one after another:
// each gets the whole head limit and is read with nothing of the last.
void RequestParserTest::eachRequestOfAConnectionStartsAnew()
{
    RequestParser parser(limit);
    QByteArray input = headOfLength(limit - 1024, 0.5) + headOfLength(limit - 1024, 0.1) +
                       "HEAD /last HTTP/1.0\r\n\r\n";
    QCOMPARE(parser.feed(input), RequestParser::Status::Complete);
    QVERIFY(!parser.isHead());
    parser.reset();
    QCOMPARE(parser.feed(input), RequestParser::Status::Complete);
    QVERIFY(parser.keepAlive());
    parser.reset();
    QVERIFY(!parser.headComplete());
    QCOMPARE(parser.feed(input), RequestParser::Status::Complete);
    QVERIFY(input.isEmpty());
    QCOMPARE(parser.target(), QByteArray("/last"));
    QVERIFY(parser.isHead());
    QVERIFY(parser.isHttp10());
    QVERIFY(!parser.keepAlive());
}

QTEST_GUILESS_MAIN(RequestParserTest)
#include "RequestParserTest.moc"
