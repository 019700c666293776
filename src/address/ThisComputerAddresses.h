// SPDX-License-Identifier: MIT

#pragma once

#include "AddressWatch.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>

// The addresses of this computer, read once and again whenever the system
// says they changed (AddressWatch), so that asking whether an address is
// one of them costs a hash lookup and no system call: it is asked for
// every packet that arrives.
class ThisComputerAddresses : public QObject
{
    Q_OBJECT
public:
    using Source = std::function<QList<QHostAddress>()>;

    // Reads the addresses from source (by default the system's), now and on
    // each change.
    explicit ThisComputerAddresses(QObject *parent = nullptr);
    ThisComputerAddresses(Source source, QObject *parent = nullptr);

    // Starts following the changes, in the network namespace of the calling
    // thread; without notifications the list is read again every two
    // seconds.
    void start();
    bool contains(const QHostAddress &address) const;
    // Reads the addresses again.
    void refresh();

private:
    static QByteArray key(const QHostAddress &address);

    Source m_source;
    AddressWatch m_watch;
    QTimer m_rescan; // only where the watch cannot start
    QSet<QByteArray> m_addresses;
    bool m_started = false;
};
