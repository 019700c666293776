// SPDX-License-Identifier: MIT

#include "common/ConsoleStream.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The console on a Windows pipe whose reader is slow, or gone to sleep: the
// writer never waits for it, lines wait in the buffer and go out as the
// reader reads, and lines beyond the buffer are dropped and counted.
class ConsolePipeTest : public QObject
{
    Q_OBJECT
private slots:
    void slowReaderGetsEveryLine();
    void unreadPipeDropsLinesAndSaysHowMany();
};

namespace {

// An anonymous pipe of a 4 KiB buffer, its writing end as a C descriptor, as
// a program's standard output is when a pipe is its console.
struct Pipe
{
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    int descriptor = -1;

    Pipe()
    {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (::CreatePipe(&read, &write, &attributes, 4096))
            descriptor = ::_open_osfhandle(intptr_t(write), _O_WRONLY | _O_BINARY);
    }
    ~Pipe()
    {
        if (descriptor >= 0)
            ::_close(descriptor); // closes the writing handle with it
        if (read)
            ::CloseHandle(read);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // What waits in the pipe now, up to atMost bytes, read without waiting
    // for more.
    QByteArray readAvailable(DWORD atMost = 65536)
    {
        DWORD available = 0;
        if (!::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) || available == 0)
            return {};
        available = std::min(available, atMost);
        QByteArray got(qsizetype(available), Qt::Uninitialized);
        DWORD count = 0;
        if (!::ReadFile(read, got.data(), available, &count, nullptr))
            return {};
        got.truncate(qsizetype(count));
        return got;
    }

    // Whether the writing end waits for room (PIPE_WAIT), as it was made.
    bool waits() const
    {
        DWORD state = 0;
        return ::GetNamedPipeHandleState(write, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
               !(state & PIPE_NOWAIT);
    }
};

QList<QByteArray> numberedLines(int count)
{
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i)
        lines.append(QByteArray::number(i).rightJustified(99, '.'));
    return lines;
}

} // namespace

void ConsolePipeTest::slowReaderGetsEveryLine()
{
    Pipe pipe;
    QVERIFY(pipe.descriptor >= 0);
    const QList<QByteArray> lines = numberedLines(60); // 6000 bytes: more than the pipe holds
    QByteArray expected;
    {
        ConsoleStream console(pipe.descriptor, 64 * 1024);
        QElapsedTimer writing;
        writing.start();
        for (const QByteArray &line : lines) {
            console.writeLine(line);
            expected += line + '\n';
        }
        // A blocking write would wait here until the reader reads.
        QVERIFY(writing.elapsed() < 1000);
        QVERIFY(console.waitingBytes() > 0);

        // The reader takes a few hundred bytes at a time, now and then; the
        // rest goes out as it makes room, with no further line to push it.
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QTest::qWait(30);
                got += pipe.readAvailable(512);
                return got.size() >= expected.size() && console.waitingBytes() == 0;
            },
            10000));
        got += pipe.readAvailable();
        QCOMPARE(got, expected);
    }
    // The pipe's end is given back in the mode it had.
    QVERIFY(pipe.waits());
}

void ConsolePipeTest::unreadPipeDropsLinesAndSaysHowMany()
{
    Pipe pipe;
    QVERIFY(pipe.descriptor >= 0);
    ConsoleStream console(pipe.descriptor, 8192);

    // A blocking write would hang here for good, long before the last line.
    const QList<QByteArray> lines = numberedLines(1000);
    for (const QByteArray &line : lines)
        console.writeLine(line);
    console.writeLine("after");

    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += pipe.readAvailable();
            return got.contains(" while the console was not being read\n");
        },
        5000));
    console.writeLine("later");
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += pipe.readAvailable();
            return got.endsWith("later\n");
        },
        5000));

    QList<QByteArray> received = got.split('\n');
    QCOMPARE(received.takeLast(), QByteArray()); // after the last newline
    QCOMPARE(received.takeLast(), QByteArray("later"));
    const QByteArray notice = received.takeLast();
    // The lines that went out are whole and in order, the first ones written.
    QVERIFY(!received.isEmpty());
    QCOMPARE(received, lines.first(received.size()));
    const qsizetype dropped = lines.size() + 1 - received.size();
    QCOMPARE(notice, QByteArray::number(dropped) +
                         " console lines dropped while the console was not being read");
}

QTEST_GUILESS_MAIN(ConsolePipeTest)
#include "ConsolePipeTest.moc"
