// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/FoundService.h"

#include <QList>
#include <QString>
#include <QStringList>

// Lets QCOMPARE show a FoundService field by field when a comparison fails.
char *toString(const FoundService &service);

// "NAME:PORT" for each instance ("-" for no port), as the DNS-SD tests
// compare found lists.
QStringList describedAtPorts(const QList<FoundService> &services);
QString at(const QString &name, quint16 port);
