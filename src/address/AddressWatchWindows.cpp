// SPDX-License-Identifier: MIT

#include "AddressWatch.h"

#include <QMetaObject>
#include <QNetworkInterface>

#include <algorithm>

// In this order: Winsock's types before the IP helper's.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

#include <netioapi.h>

namespace {
// How often the addresses are read again, for the changes the system does not
// report.
constexpr int rescanMs = 2000;

QList<QHostAddress> currentAddresses()
{
    QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    std::sort(addresses.begin(), addresses.end(), [](const QHostAddress &a, const QHostAddress &b) {
        return a.toString() < b.toString();
    });
    return addresses;
}

// Runs on a thread of the system's: it only hands the report to the loop,
// where the watch reads the addresses.
void WINAPI onAddressChange(void *context, MIB_UNICASTIPADDRESS_ROW *, MIB_NOTIFICATION_TYPE)
{
    auto *watch = static_cast<QObject *>(context);
    QMetaObject::invokeMethod(watch, "rescan", Qt::QueuedConnection);
}
} // namespace

AddressWatch::AddressWatch(QObject *parent)
    : QObject(parent)
{
    m_rescanTimer.setInterval(rescanMs);
    connect(&m_rescanTimer, &QTimer::timeout, this, &AddressWatch::rescan);
}

AddressWatch::~AddressWatch()
{
    // Waits for a report under way; none comes after it.
    if (m_notification)
        ::CancelMibChangeNotify2(m_notification);
}

std::optional<QString> AddressWatch::start()
{
    m_known = currentAddresses();
    HANDLE notification = nullptr;
    const DWORD result =
        ::NotifyUnicastIpAddressChange(AF_UNSPEC, &onAddressChange, this, FALSE, &notification);
    if (result != NO_ERROR)
        return QStringLiteral("NotifyUnicastIpAddressChange: error %1").arg(result);
    m_notification = notification;
    m_rescanTimer.start();
    return std::nullopt;
}

void AddressWatch::rescan()
{
    QList<QHostAddress> now = currentAddresses();
    if (now == m_known)
        return;
    m_known = std::move(now);
    emit changed();
}
