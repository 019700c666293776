// SPDX-License-Identifier: MIT

// udp-flood PORT COUNT: sends COUNT small datagrams to 127.0.0.1:PORT as
// fast as it can, then ends: a flood that goes on while the test's loop runs.

#include <QCoreApplication>
#include <QUdpSocket>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    bool portRead = false;
    bool countRead = false;
    const quint16 port = arguments.value(1).toUShort(&portRead);
    const int count = arguments.value(2).toInt(&countRead);
    if (arguments.size() != 3 || !portRead || !countRead || count < 0)
        return 2;
    QUdpSocket socket;
    const QByteArray datagram(16, 'f');
    for (int i = 0; i < count; ++i)
        socket.writeDatagram(datagram, QHostAddress::LocalHost, port);
    return 0;
}
