// SPDX-License-Identifier: MIT

#include "RelayCommandLine.h"

#include <QCommandLineParser>
#include <QHostAddress>

#include <algorithm>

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
                   "listens on this computer's addresses at the service's current port (or\n"
                   "at the one given with --port), and follows the service when it changes\n"
                   "its port, goes away or comes back.\n"
                   "\n"
                   "Options:\n"
                   "  --interface NAME   listen on the addresses of interface NAME (default:\n"
                   "                     the first interface with an address other than a\n"
                   "                     loopback or link-local one)\n"
                   "  --address ADDRESS  listen on ADDRESS, an address of this computer;\n"
                   "                     repeat it for more than one\n"
                   "  --port N           listen at port N whatever port the service is on,\n"
                   "                     so that the URL stays the same when the game\n"
                   "                     restarts; while there is no service, the port is\n"
                   "                     kept and requests get 503\n"
                   "  --service NAME     relay the instance named NAME only, such as\n"
                   "                     VRChat-Client-A1B2C3 (default: the game's own\n"
                   "                     instance, whose name begins with VRChat-Client-,\n"
                   "                     or else the first one found)\n"
                   "  --qr               when standard output is a terminal, draw a QR code\n"
                   "                     of each URL listened on, for a phone to scan\n"
                   "  --announce         make the relayed service known on the LAN by mDNS\n"
                   "                     (DNS-SD), as NAME (Portlantern) at this computer's\n"
                   "                     address, so that apps on a phone or a second PC\n"
                   "                     find it; off by default, since a game on another\n"
                   "                     computer of the LAN may take it for an app and\n"
                   "                     send its avatar's OSC into this computer's game\n"
                   "  --no-announce      do not announce (the default)\n"
                   "  --quiet            leave out the path and query lines of each request;\n"
                   "                     events and failures are always written\n"
                   "  --help             show this help and exit\n"
                   "  --version          show the version and exit\n");

// A decimal port number from 1 to 65535, digits only.
std::optional<quint16> portNumber(const QString &text)
{
    if (text.isEmpty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const uint value = text.toUInt();
    if (value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

} // namespace

QString relayUsage()
{
    return QStringLiteral(
        "Usage: portlantern-relay [--interface NAME | --address ADDRESS ...] [--port N]\n"
        "                         [--service NAME] [--announce | --no-announce] [--qr]\n"
        "                         [--quiet]\n");
}

RelayCommandLine parseRelayCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption interfaceOption(QStringLiteral("interface"), QString(),
                                             QStringLiteral("NAME"));
    const QCommandLineOption addressOption(QStringLiteral("address"), QString(),
                                           QStringLiteral("ADDRESS"));
    const QCommandLineOption portOption(QStringLiteral("port"), QString(), QStringLiteral("N"));
    const QCommandLineOption serviceOption(QStringLiteral("service"), QString(),
                                           QStringLiteral("NAME"));
    const QCommandLineOption qrOption(QStringLiteral("qr"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"));
    const QCommandLineOption announceOption(QStringLiteral("announce"));
    const QCommandLineOption noAnnounceOption(QStringLiteral("no-announce"));
    const QCommandLineOption helpOption(QStringLiteral("help"));
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({interfaceOption, addressOption, portOption, serviceOption, qrOption,
                       quietOption, announceOption, noAnnounceOption, helpOption, versionOption});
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
    const QStringList ports = parser.values(portOption);
    if (ports.size() > 1)
        return refused(QStringLiteral("--port is given more than once."));
    if (!ports.isEmpty()) {
        commandLine.options.port = portNumber(ports.first());
        if (!commandLine.options.port)
            return refused(QStringLiteral("--port needs a port number from 1 to 65535, not '%1'.")
                               .arg(ports.first()));
    }
    const QStringList services = parser.values(serviceOption);
    if (services.size() > 1)
        return refused(QStringLiteral("--service is given more than once."));
    if (!services.isEmpty() && services.first().isEmpty())
        return refused(QStringLiteral("--service needs the name of a service instance."));
    if (!services.isEmpty())
        commandLine.options.serviceName = services.first();
    if (!interfaces.isEmpty())
        commandLine.options.interfaceName = interfaces.first();
    commandLine.options.addresses = addresses;
    commandLine.options.qrCodes = parser.isSet(qrOption);
    commandLine.options.quiet = parser.isSet(quietOption);
    if (parser.isSet(announceOption) && parser.isSet(noAnnounceOption))
        return refused(QStringLiteral("--announce and --no-announce cannot be used together."));
    commandLine.options.announce = parser.isSet(announceOption);
    return commandLine;
}
