// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

enum class AddressFamily { IPv4, IPv6 };

// One address of a local network interface.
struct LocalAddress
{
    AddressFamily family = AddressFamily::IPv4;
    QString numericText;
    QByteArray rawBytes; // 4 or 16 bytes, network order
    std::optional<QString> hostName;

    // The chooser finds a stored choice among a later listing by this.
    bool operator==(const LocalAddress &other) const
    {
        return family == other.family && rawBytes == other.rawBytes;
    }

    // hostName (or numericText when absent), a blank, numericText.
    QString chooserLabel() const;
};

struct NetInterface
{
    QString name;
    QList<LocalAddress> addresses; // never empty in a listing
};

Q_DECLARE_METATYPE(LocalAddress)
