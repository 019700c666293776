// SPDX-License-Identifier: MIT

// A UDP socket flooded past one batch, on loopback: the loop's other work
// (here a queued call, as a session's readiness or a quit is one) is served
// while the flood goes on, and the reader still hears what comes after it.

#include "discovery/mdns/DatagramBatchReader.h"

#include <QProcess>
#include <QTest>
#include <QUdpSocket>

#include <optional>

namespace {

constexpr int batch = 8;
// Enough for the flood to last well past the first batches, under Wine too.
constexpr int floodDatagrams = 200000;

} // namespace

class DatagramBatchReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void servesQueuedWorkDuringAFlood()
    {
        QUdpSocket receiver;
        QVERIFY2(receiver.bind(QHostAddress::LocalHost, 0), qPrintable(receiver.errorString()));
        int read = 0;
        std::optional<int> readWhenServed;
        QByteArray buffer(64, '\0');
        DatagramBatchReader reader(receiver, batch, [&] {
            if (receiver.readDatagram(buffer.data(), buffer.size()) < 0)
                return false;
            // Queued once the flood is being read, as a session's work would be.
            if (++read == 1)
                QMetaObject::invokeMethod(
                    this, [&] { readWhenServed = read; }, Qt::QueuedConnection);
            return true;
        });

        QProcess flood;
        flood.start(QStringLiteral(UDP_FLOOD_PATH),
                    {QString::number(receiver.localPort()), QString::number(floodDatagrams)});
        QVERIFY2(flood.waitForStarted(), qPrintable(flood.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(flood.state(), QProcess::NotRunning, 120000);
        QCOMPARE(flood.exitCode(), 0);
        QTRY_VERIFY(!receiver.hasPendingDatagrams());

        // The flood reached the reader, past many batches.
        QVERIFY2(read > 4 * batch, qPrintable(QString::number(read)));
        QVERIFY(readWhenServed.has_value());
        QVERIFY2(*readWhenServed <= batch,
                 qPrintable(QStringLiteral("the queued call waited for %1 of %2 datagrams")
                                .arg(*readWhenServed)
                                .arg(read)));
    }

    void readsWhatComesAfterAFlood()
    {
        QUdpSocket receiver;
        QVERIFY2(receiver.bind(QHostAddress::LocalHost, 0), qPrintable(receiver.errorString()));
        QUdpSocket sender;
        QByteArray buffer(64, '\0');
        QByteArray last;
        int read = 0;
        DatagramBatchReader reader(receiver, batch, [&] {
            const qint64 size = receiver.readDatagram(buffer.data(), buffer.size());
            if (size < 0)
                return false;
            last = buffer.left(size);
            ++read;
            return true;
        });
        for (int i = 0; i < 3 * batch; ++i)
            QCOMPARE(sender.writeDatagram("flood", QHostAddress::LocalHost, receiver.localPort()),
                     qint64(5));
        QTRY_COMPARE(read, 3 * batch);

        QCOMPARE(sender.writeDatagram("after", QHostAddress::LocalHost, receiver.localPort()),
                 qint64(5));
        QTRY_COMPARE(last, QByteArray("after"));
        QCOMPARE(read, 3 * batch + 1);
    }
};

QTEST_GUILESS_MAIN(DatagramBatchReaderTest)
#include "DatagramBatchReaderTest.moc"
