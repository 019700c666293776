// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QString>

#include <optional>

#if defined(Q_OS_WIN)
#include <QHostAddress>
#include <QList>
#include <QTimer>
#endif

class QSocketNotifier;

// Tells when an address is added to or removed from any interface, or (on
// Linux) a default route comes or goes. Several changes that arrive together
// are told once. One file per platform:
// Linux (AddressWatchLinux.cpp): the kernel's own notifications, an rtnetlink
// socket watched by the event loop, without polling.
// Windows (AddressWatchWindows.cpp): NotifyUnicastIpAddressChange, and a list
// of the addresses read again every two seconds, since not every system
// reports every change (Wine reports only the first).
class AddressWatch : public QObject
{
    Q_OBJECT
public:
    explicit AddressWatch(QObject *parent = nullptr);
    ~AddressWatch() override;

    // Opens the notification socket; the system's error when it cannot.
    std::optional<QString> start();

signals:
    void changed();

private:
#if defined(Q_OS_WIN)
    // Reads the addresses again and tells when they differ from the last list;
    // what the system's reports call.
    Q_INVOKABLE void rescan();

    void *m_notification = nullptr; // the system's registration
    QTimer m_rescanTimer;
    QList<QHostAddress> m_known;
#else
    void onReadable();

    int m_socket = -1;
    QSocketNotifier *m_notifier = nullptr;
#endif
};
