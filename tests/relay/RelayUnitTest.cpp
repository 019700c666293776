// SPDX-License-Identifier: MIT

// The systemd user unit as it is installed: installed with the program into a
// prefix of the test's own, then checked by systemd-analyze, which also finds
// the program where the unit says it is.

#include "relay/RelayCommandLine.h"
#include "support/AvahiNamespace.h"
#include "support/CommandRun.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class RelayUnitTest : public QObject
{
    Q_OBJECT

private slots:
    void installedUnitPassesVerify();
};

void RelayUnitTest::installedUnitPassesVerify()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        SKIP_UNLESS_CI(QStringLiteral("systemd-analyze is not installed"));
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QStringList install{QStringLiteral(CMAKE_COMMAND), QStringLiteral("--install"),
                              QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"), prefix.path()};
    const CommandResult installed = runCommand(install);
    QVERIFY2(installed.succeeded(), qPrintable(installed.describe(install)));

    const QString unit =
        prefix.filePath(QStringLiteral("lib/systemd/user/portlantern-relay.service"));
    QFile unitFile(unit);
    QVERIFY2(unitFile.open(QIODevice::ReadOnly), qPrintable(unit));
    const QByteArray text = unitFile.readAll();
    const QByteArray program = prefix.filePath(QStringLiteral("bin/portlantern-relay")).toUtf8();
    QVERIFY2(text.contains("\nExecStart=" + program + " $PORTLANTERN_RELAY_OPTIONS\n"),
             text.constData());
    QVERIFY(text.contains("\nRestart=on-failure\n"));
    // A command line the relay refuses (status 2) is not retried forever.
    QVERIFY(text.contains("\nRestartPreventExitStatus=2\n"));
    // The options shown as an example are ones the relay takes.
    const QRegularExpressionMatch example =
        QRegularExpression(QStringLiteral("^#\\s+PORTLANTERN_RELAY_OPTIONS=(.+)$"),
                           QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(text));
    QVERIFY2(example.hasMatch(), text.constData());
    const RelayCommandLine parsed =
        parseRelayCommandLine(QStringList{QStringLiteral("portlantern-relay")} +
                              example.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts));
    QVERIFY2(parsed.action == RelayCommandLine::Action::Run, qPrintable(parsed.text));
    QVERIFY(QFile::exists(QString::fromUtf8(program)));

    // A user manager's view without a user manager: it needs a runtime
    // directory only.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    const QStringList verify{analyze, QStringLiteral("--user"), QStringLiteral("verify"),
                             QStringLiteral("--man=no"), unit};
    const CommandResult verified = runCommand(verify, environment);
    // systemd-analyze reports many faults as warnings and still succeeds.
    QVERIFY2(verified.succeeded() && verified.output.isEmpty() && verified.errors.isEmpty(),
             qPrintable(verified.describe(verify)));
}

QTEST_GUILESS_MAIN(RelayUnitTest)
#include "RelayUnitTest.moc"
