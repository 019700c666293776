// SPDX-License-Identifier: MIT

#pragma once

#include "InterfaceLister.h"

#include <QObject>

// Lists the interfaces through QNetworkInterface, both address families in
// one request. The answer is delivered on the event loop.
class SystemInterfaceLister : public QObject, public InterfaceLister
{
    Q_OBJECT
public:
    using QObject::QObject;

    QFuture<QList<NetInterface>> listLocalInterfaces() override;
};
