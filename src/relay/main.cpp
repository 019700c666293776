// SPDX-License-Identifier: MIT

// portlantern-relay: the forwarding proxy without the window. It follows the
// OSCQuery service by itself and listens on the chosen addresses at the
// service's current port, for as long as it runs. See portlantern-relay(1).

#include "Relay.h"
#include "RelayCommandLine.h"
#include "address/AddressWatch.h"
#include "address/ChosenAddresses.h"

#include "address/SystemInterfaceLister.h"
#include "common/Console.h"
#include "common/DescriptorLimit.h"
#include "common/HeadlessEventLoop.h"
#include "common/QuitOnSignals.h"
#include "common/StandardStreams.h"
#include "discovery/SystemDnsSdBrowser.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void writeText(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char *argv[])
{
    writeStandardStreamsAsBytes();
    raiseDescriptorLimit();
    installHeadlessEventLoop();
    QCoreApplication app(argc, argv);
    const RelayCommandLine commandLine = parseRelayCommandLine(app.arguments());
    switch (commandLine.action) {
    case RelayCommandLine::Action::ShowHelp:
    case RelayCommandLine::Action::ShowVersion:
        writeText(stdout, commandLine.text);
        return 0;
    case RelayCommandLine::Action::Refuse:
        writeText(stderr, QStringLiteral("portlantern-relay: ") + commandLine.text +
                              QLatin1Char('\n') + relayUsage());
        return 2;
    case RelayCommandLine::Action::Run:
        break;
    }
    RelayOptions options = commandLine.options;
    // A QR code in a log file or the journal is only noise.
    options.qrCodes = options.qrCodes && standardOutputIsTerminal();
    if (const std::optional<QString> foreign =
            firstForeignAddress(options.addresses, SystemInterfaceLister::systemEntries())) {
        writeText(stderr, QStringLiteral("portlantern-relay: %1 is not an address of this "
                                         "computer\n")
                              .arg(*foreign));
        return 1;
    }
    quitOnSignals(app);

    // Events go to stdout and failures to stderr, quiet or not.
    const Relay::EventLog log = [](Console::Stream stream, const QString &line) {
        Console::writeLine(stream, line);
    };

    Relay relay(systemDnsSdBrowser(), options, &SystemInterfaceLister::systemEntries, log);
    AddressWatch addressWatch;
    if (const std::optional<QString> error = addressWatch.start())
        log(Console::Stream::Failure,
            QStringLiteral("address changes are not followed: ") + *error);
    QObject::connect(&addressWatch, &AddressWatch::changed, &relay, &Relay::addressesChanged);
    relay.start();
    return app.exec();
}
