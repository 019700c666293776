// SPDX-License-Identifier: MIT

#include "RelayCommandLine.h"

#include <QCommandLineParser>
#include <QHostAddress>

namespace {

RelayCommandLine refused(const QString &why)
{
    RelayCommandLine commandLine;
    commandLine.action = RelayCommandLine::Action::Refuse;
    commandLine.text = why;
    return commandLine;
}

const QString helpText =
    QStringLiteral("Relays the local OSCQuery service, which announces itself by DNS-SD as\n"
                   "_oscjson._tcp but answers on 127.0.0.1 only, to the local network. It\n"
                   "listens on this computer's addresses at the service's current port, and\n"
                   "follows the service when it changes its port, goes away or comes back.\n"
                   "\n"
                   "Options:\n"
                   "  --interface NAME   listen on the addresses of interface NAME (default:\n"
                   "                     the first interface with an address other than a\n"
                   "                     loopback or link-local one)\n"
                   "  --address ADDRESS  listen on ADDRESS, an address of this computer;\n"
                   "                     repeat it for more than one\n"
                   "  --quiet            write the event lines only, not a line per request\n"
                   "  --help             show this help and exit\n"
                   "  --version          show the version and exit\n");

} // namespace

QString relayUsage()
{
    return QStringLiteral(
        "Usage: portlantern-relay [--interface NAME | --address ADDRESS ...] [--quiet]\n");
}

RelayCommandLine parseRelayCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption interfaceOption(QStringLiteral("interface"), QString(),
                                             QStringLiteral("NAME"));
    const QCommandLineOption addressOption(QStringLiteral("address"), QString(),
                                           QStringLiteral("ADDRESS"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"));
    const QCommandLineOption helpOption(QStringLiteral("help"));
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({interfaceOption, addressOption, quietOption, helpOption, versionOption});
    if (!parser.parse(arguments))
        return refused(parser.errorText());

    RelayCommandLine commandLine;
    if (parser.isSet(helpOption)) {
        commandLine.action = RelayCommandLine::Action::ShowHelp;
        commandLine.text = relayUsage() + helpText;
        return commandLine;
    }
    if (parser.isSet(versionOption)) {
        commandLine.action = RelayCommandLine::Action::ShowVersion;
        commandLine.text = QStringLiteral("portlantern-relay " PORTLANTERN_VERSION "\n");
        return commandLine;
    }
    if (!parser.positionalArguments().isEmpty())
        return refused(
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));

    const QStringList interfaces = parser.values(interfaceOption);
    const QStringList addresses = parser.values(addressOption);
    if (interfaces.size() > 1)
        return refused(QStringLiteral("--interface is given more than once."));
    if (!interfaces.isEmpty() && !addresses.isEmpty())
        return refused(QStringLiteral("--interface and --address cannot be used together."));
    if (!interfaces.isEmpty() && interfaces.first().isEmpty())
        return refused(QStringLiteral("--interface needs the name of an interface."));
    for (const QString &address : addresses) {
        if (QHostAddress parsed; !parsed.setAddress(address))
            return refused(QStringLiteral("'%1' is not a numeric IP address.").arg(address));
    }
    if (!interfaces.isEmpty())
        commandLine.options.interfaceName = interfaces.first();
    commandLine.options.addresses = addresses;
    commandLine.options.quiet = parser.isSet(quietOption);
    return commandLine;
}
