// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <utility>

class QTcpSocket;

// Watches that services on this computer still listen: every interval, one
// TCP connection to 127.0.0.1 at each watched port, closed as soon as it is
// made. A game that is killed says nothing, and its responder's records
// would outlive it; a refused connection says it has gone. No packet leaves
// the computer, and the loop wakes once an interval.
class LocalPortWatch : public QObject
{
    Q_OBJECT
public:
    explicit LocalPortWatch(QObject *parent = nullptr);
    ~LocalPortWatch() override;

    void setPorts(const QList<quint16> &ports);
    void setInterval(std::chrono::milliseconds interval);

signals:
    // 127.0.0.1 refused a connection at port.
    void refused(quint16 port);

private:
    void checkAll();

    QList<quint16> m_ports;
    QTimer m_timer;
    QList<std::pair<quint16, QTcpSocket *>> m_checks; // the checks out, owned by this object
};
