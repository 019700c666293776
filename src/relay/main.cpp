// SPDX-License-Identifier: MIT

// portlantern-relay: the forwarding proxy without the window. It follows the
// OSCQuery service by itself and listens on the chosen addresses at the
// service's current port, for as long as it runs. See portlantern-relay(1).

#include "Relay.h"
#include "RelayCommandLine.h"
#include "address/AddressWatch.h"
#include "address/ChosenAddresses.h"

#include "common/Console.h"
#include "common/DescriptorLimit.h"
#if defined(Q_OS_LINUX)
#include "common/EpollEventDispatcher.h"
#endif
#include "address/SystemInterfaceLister.h"
#include "common/QuitOnSignals.h"
#include "discovery/SystemDnsSdBrowser.h"

#include <QCoreApplication>

#include <cstdio>
#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

void writeText(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char *argv[])
{
#if defined(Q_OS_WIN)
    // The same bytes as on Linux: no carriage return added before each newline.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
    raiseDescriptorLimit();
#if defined(Q_OS_LINUX)
    // One epoll_wait per turn of the loop, on the set that holds the sockets.
    EpollEventDispatcher::install();
#endif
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
#if defined(Q_OS_WIN)
    options.qrCodes = options.qrCodes && ::_isatty(::_fileno(stdout));
#else
    options.qrCodes = options.qrCodes && ::isatty(STDOUT_FILENO);
#endif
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
