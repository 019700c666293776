// SPDX-License-Identifier: MIT

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the relay is told to do on its command line.
struct RelayOptions
{
    std::optional<QString> interfaceName; // listen on this interface's addresses
    QStringList addresses;                // or on these, named outright
    // Listen at this port whatever port the service is on, and keep it
    // while there is no service; by default, at the service's own port.
    std::optional<quint16> port;
    // Relay only the instance of this exact name.
    std::optional<QString> serviceName;
    bool qrCodes = false; // draw a QR code of each URL listened on
    bool quiet = false;   // no path and query lines for each request
    // Answer the LAN's mDNS queries for what is served (off by default).
    bool announce = false;
};

struct RelayCommandLine
{
    enum class Action { Run, ShowHelp, ShowVersion, Refuse };
    Action action = Action::Run;
    RelayOptions options;
    QString text; // the help, the version, or why the command line is refused
};

// Reads the program's arguments (the program name first).
RelayCommandLine parseRelayCommandLine(const QStringList &arguments);
QString relayUsage();
