// SPDX-License-Identifier: MIT

#include "LocalPortWatch.h"

#include <QHostAddress>
#include <QTcpSocket>

using namespace std::chrono_literals;

namespace {
// A check that neither connects nor is refused by then says nothing. Windows
// tries a refused connection again for about two seconds before it says so.
constexpr auto checkTimeout = 3s;
} // namespace

LocalPortWatch::LocalPortWatch(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(2s);
    connect(&m_timer, &QTimer::timeout, this, &LocalPortWatch::checkAll);
}

LocalPortWatch::~LocalPortWatch() = default;

void LocalPortWatch::setInterval(std::chrono::milliseconds interval)
{
    m_timer.setInterval(interval);
}

void LocalPortWatch::setPorts(const QList<quint16> &ports)
{
    m_ports = ports;
    if (m_ports.isEmpty())
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void LocalPortWatch::checkAll()
{
    for (const quint16 port : std::as_const(m_ports)) {
        // One check a port at a time: a service slow to accept is not piled on.
        if (std::any_of(m_checks.begin(), m_checks.end(),
                        [port](const auto &check) { return check.first == port; }))
            continue;
        auto *check = new QTcpSocket(this);
        m_checks.append({port, check});
        const auto done = [this, check] {
            if (!m_checks.removeIf([check](const auto &c) { return c.second == check; }))
                return;
            check->disconnect(this);
            check->abort();
            check->deleteLater();
        };
        connect(check, &QTcpSocket::connected, this, done);
        connect(check, &QTcpSocket::errorOccurred, this,
                [this, port, done](QAbstractSocket::SocketError error) {
                    done();
                    if (error == QAbstractSocket::ConnectionRefusedError && m_ports.contains(port))
                        emit refused(port);
                });
        // A timer of the check's own, gone with it: a loop wake-up less.
        auto *timeout = new QTimer(check);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, this, done);
        timeout->start(checkTimeout);
        check->connectToHost(QHostAddress::LocalHost, port);
    }
}
