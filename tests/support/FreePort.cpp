// SPDX-License-Identifier: MIT

#include "support/FreePort.h"

#include <QHostAddress>
#include <QTcpServer>

// Listens on port 0 so the system picks; the probe frees it on return.
quint16 freePort(const QString &address)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(address)) ? probe.serverPort() : 0;
}
