// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QSocketNotifier;

// Tells when an address is added to or removed from any interface, or a
// default route comes or goes, from the kernel's own notifications (an
// rtnetlink socket watched by the event loop), without polling. Several
// changes that arrive together are told once.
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
    void onReadable();

    int m_socket = -1;
    QSocketNotifier *m_notifier = nullptr;
};
