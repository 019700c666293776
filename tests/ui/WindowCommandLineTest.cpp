// SPDX-License-Identifier: MIT

// What the window's program reads of its command line.

#include "ui/WindowCommandLine.h"

#include <QTest>

#include <vector>

class WindowCommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArrayList>("arguments");
        QTest::addColumn<bool>("announce");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing: off") << QByteArrayList{} << false << false;
        QTest::newRow("--announce") << QByteArrayList{"--announce"} << true << false;
        QTest::newRow("--no-announce") << QByteArrayList{"--no-announce"} << false << false;
        QTest::newRow("both: refused")
            << QByteArrayList{"--announce", "--no-announce"} << false << true;
        QTest::newRow("others left alone")
            << QByteArrayList{"-platform", "xcb", "--announce", "file"} << true << false;
        QTest::newRow("a near miss is no option")
            << QByteArrayList{"--announced", "-announce", "announce"} << false << false;
    }
    void reads()
    {
        QFETCH(QByteArrayList, arguments);
        QFETCH(bool, announce);
        QFETCH(bool, refused);
        std::vector<const char *> argv{"portlantern"};
        for (const QByteArray &argument : arguments)
            argv.push_back(argument.constData());
        argv.push_back(nullptr);
        const WindowCommandLine commandLine =
            parseWindowCommandLine(int(argv.size() - 1), argv.data());
        QCOMPARE(commandLine.announce, announce);
        QCOMPARE(commandLine.refusal.has_value(), refused);
    }
};

QTEST_GUILESS_MAIN(WindowCommandLineTest)
#include "WindowCommandLineTest.moc"
