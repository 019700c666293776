// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUdpSocket>

// An OSCQuery app on a host of the LAN, as the game finds them: its tree at
// / holds /avatar, its HOST_INFO names the UDP port its OSC input listens on,
// and it counts the datagrams that arrive there. Both sockets are on every
// address of the network namespace the calling thread is in when it is made.
class LanOscApp : public QObject
{
    Q_OBJECT
public:
    explicit LanOscApp(QString name, QObject *parent = nullptr);

    bool listening() const
    {
        return m_http.isListening() && m_osc.state() == QUdpSocket::BoundState;
    }
    quint16 httpPort() const { return m_http.serverPort(); }
    quint16 oscPort() const { return m_osc.localPort(); }
    const QString &name() const { return m_name; }
    int datagrams() const { return m_datagrams; }

private:
    void answer(QTcpSocket *client);
    void readDatagrams();

    QString m_name;
    QTcpServer m_http;
    QUdpSocket m_osc;
    int m_datagrams = 0;
};
