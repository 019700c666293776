// SPDX-License-Identifier: MIT

#include "InterfacePrinting.h"

// Writes one line per interface in the order given; an interface without addresses keeps its line,
// as "eth0: ".
QStringList described(const QList<NetInterface> &interfaces)
{
    QStringList lines;
    for (const NetInterface &i : interfaces) {
        QStringList texts;
        for (const LocalAddress &a : i.addresses)
            texts << a.numericText;
        lines << i.name + QStringLiteral(": ") + texts.join(QStringLiteral(", "));
    }
    return lines;
}
