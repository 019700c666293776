// SPDX-License-Identifier: MIT

#include "common/ConsoleStream.h"

#include "proxy/RawClient.h"
#include "support/ProxyDriverChild.h"
#include "support/TestUpstream.h"

#include <QTemporaryFile>
#include <QTest>

#include <utility>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

// The console as its readers meet it: a terminal, a pipe, a journal's socket
// or a file gets the lines exactly as written, and a reader that stops
// reading never stops the program.
class ConsoleTest : public QObject
{
    Q_OBJECT
private slots:
    void linesArriveAsWritten_data();
    void linesArriveAsWritten();
    void unreadPipeDropsLinesAndSaysHowMany();
    void relayWithAnUnreadConsoleKeepsServing();
    void relayWhoseConsoleReaderLeavesKeepsServing();
};

namespace {

// Both ends of a console: the program writes to one, the test reads the other.
struct Ends
{
    int write = -1;
    int read = -1;
    QString file;
    ~Ends()
    {
        ::close(write);
        if (read != write)
            ::close(read);
    }
};

void open(Ends &ends, const QByteArray &kind, QTemporaryFile &file)
{
    int pair[2] = {-1, -1};
    if (kind == "pipe" && ::pipe2(pair, O_CLOEXEC) == 0) {
        ends.read = pair[0];
        ends.write = pair[1];
    } else if (kind == "socket" &&
               ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ends.read = pair[0];
        ends.write = pair[1];
    } else if (kind == "terminal" &&
               ::openpty(&pair[0], &pair[1], nullptr, nullptr, nullptr) == 0) {
        termios raw = {};
        ::tcgetattr(pair[1], &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(pair[1], TCSANOW, &raw);
        ends.read = pair[0];
        ends.write = pair[1];
    } else if (kind == "file" && file.open()) {
        ends.write = ::dup(int(file.handle()));
        ends.read = ::open(qPrintable(file.fileName()), O_RDONLY | O_CLOEXEC);
    }
}

// What has arrived at the reading end, waiting up to a second for more.
QByteArray readAvailable(int descriptor, qsizetype atLeast)
{
    QByteArray got;
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    (void)QTest::qWaitFor(
        [&] {
            char buffer[65536];
            qint64 n;
            while ((n = ::read(descriptor, buffer, sizeof buffer)) > 0)
                got.append(buffer, n);
            return got.size() >= atLeast;
        },
        1000);
    return got;
}

// proxy-driver on 127.0.0.2 in front of the service, its stdout on the given
// descriptor; true once it has bound.
bool startDriver(ProxyDriverChild &driver, int standardOutput, quint16 servicePort)
{
    ProxyDriverChild::Setup setup;
    setup.standardOutput = standardOutput;
    return driver.start(QStringLiteral(PROXY_DRIVER_PATH),
                        {QStringLiteral("127.0.0.2"), QStringLiteral("--upstream-port"),
                         QString::number(servicePort)},
                        setup);
}

// The driver's reply to one GET of target.
QByteArray fetch(quint16 port, const QByteArray &target)
{
    RawClient client(QStringLiteral("127.0.0.2"), port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: proxy\r\n\r\n");
    return client.waitForReplies(1).value(0);
}

} // namespace

void ConsoleTest::linesArriveAsWritten_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("pipe") << QByteArray("pipe");
    QTest::newRow("journal socket") << QByteArray("socket");
    QTest::newRow("terminal") << QByteArray("terminal");
    QTest::newRow("regular file") << QByteArray("file");
}

void ConsoleTest::linesArriveAsWritten()
{
    QFETCH(QByteArray, kind);
    QTemporaryFile file;
    Ends ends;
    open(ends, kind, file);
    QVERIFY(ends.write >= 0 && ends.read >= 0);
    const int flagsBefore = ::fcntl(ends.write, F_GETFL);
    {
        ConsoleStream console(ends.write);
        console.writeLine("Received click");
        console.writeLine("/avatar");
        console.writeLine("");
        console.writeLine("caf\xc3\xa9");
        // Written at once, as a blocking write would: nothing waits.
        QCOMPARE(console.waitingBytes(), 0);
    }
    QCOMPARE(readAvailable(ends.read, 30), QByteArray("Received click\n/avatar\n\ncaf\xc3\xa9\n"));
    // The description shared with the shell or the terminal is left as it was.
    QCOMPARE(::fcntl(ends.write, F_GETFL), flagsBefore);
}

void ConsoleTest::unreadPipeDropsLinesAndSaysHowMany()
{
    int pipe[2];
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    Ends ends;
    ends.read = pipe[0];
    ends.write = pipe[1];
    ::fcntl(ends.write, F_SETPIPE_SZ, 4096);
    ConsoleStream console(ends.write, 8192);

    // A blocking write would hang here for good, long before the last line.
    QList<QByteArray> lines;
    for (int i = 0; i < 1000; ++i) {
        lines.append(QByteArray::number(i).rightJustified(99, '.'));
        console.writeLine(lines.last());
    }
    console.writeLine("after");

    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += readAvailable(ends.read, 0);
            return got.contains(" while the console was not being read\n");
        },
        5000));
    console.writeLine("later");
    got += readAvailable(ends.read, got.size() + 6);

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

void ConsoleTest::relayWithAnUnreadConsoleKeepsServing()
{
    int pipe[2];
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    Ends ends;
    ends.read = pipe[0];
    ends.write = pipe[1];
    ::fcntl(ends.write, F_SETPIPE_SZ, 4096);

    TestUpstream service;
    ProxyDriverChild driver;
    QVERIFY2(startDriver(driver, ends.write, service.port()), driver.errors().constData());

    // Each request writes its long path as a debug line; the pipe holds
    // less than one of them, and nobody reads it.
    const QByteArray path = '/' + QByteArray(8000, 'p');
    for (int i = 0; i < 50; ++i) {
        const QByteArray reply = fetch(service.port(), path + QByteArray::number(i));
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"),
                 qPrintable(QStringLiteral("request %1 got: %2").arg(i).arg(reply.left(100))));
    }
    QCOMPARE(service.requestHeads.size(), 50);

    // Once read, the console says how much it dropped.
    QByteArray got;
    QVERIFY(QTest::qWaitFor(
        [&] {
            got += readAvailable(ends.read, 0);
            return got.contains(" while the console was not being read\n");
        },
        5000));
    QVERIFY(got.startsWith("Received click\n127.0.0.2\n" + path + "0\n\n"));
}

// The reader of the relay's console goes away (a pager quits, `| head` ends):
// the lines have nowhere to go, and the relay serves on.
void ConsoleTest::relayWhoseConsoleReaderLeavesKeepsServing()
{
    int pipe[2];
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
    Ends ends;
    ends.read = pipe[0];
    ends.write = pipe[1];

    TestUpstream service;
    ProxyDriverChild driver;
    QVERIFY2(startDriver(driver, ends.write, service.port()), driver.errors().constData());
    ::close(std::exchange(ends.read, ends.write));

    for (int i = 0; i < 5; ++i) {
        const QByteArray reply = fetch(service.port(), "/after-the-reader");
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"),
                 qPrintable(QStringLiteral("request %1 got: %2").arg(i).arg(reply.left(100))));
    }
    QCOMPARE(driver.process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(ConsoleTest)
#include "ConsoleTest.moc"
