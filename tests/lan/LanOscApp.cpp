// SPDX-License-Identifier: MIT

#include "LanOscApp.h"

#include "support/TestUpstream.h"

#include <QNetworkDatagram>
#include <QTcpSocket>

LanOscApp::LanOscApp(QString name, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
{
    m_http.listen(QHostAddress::AnyIPv4, 0);
    m_osc.bind(QHostAddress::AnyIPv4, 0);
    connect(&m_http, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_http.nextPendingConnection()) {
            client->setParent(this);
            connect(client, &QTcpSocket::readyRead, this, [this, client] { answer(client); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    });
    connect(&m_osc, &QUdpSocket::readyRead, this, &LanOscApp::readDatagrams);
}

void LanOscApp::answer(QTcpSocket *client)
{
    QByteArray head = client->property("head").toByteArray() + client->readAll();
    client->setProperty("head", head);
    if (!head.contains("\r\n\r\n"))
        return;
    const QByteArray target = head.split(' ').value(1);
    const QByteArray body = target.contains("HOST_INFO")
                                ? R"({"NAME":")" + m_name.toUtf8() +
                                      R"(","OSC_IP":"0.0.0.0","OSC_PORT":)" +
                                      QByteArray::number(oscPort()) + R"(,"OSC_TRANSPORT":"UDP"})"
                                : QByteArray(R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{"avatar":)"
                                             R"({"FULL_PATH":"/avatar","ACCESS":0}}})");
    client->write(TestUpstream::response(200, body, {{"content-type", "application/json"}}));
    client->disconnectFromHost();
}

void LanOscApp::readDatagrams()
{
    while (m_osc.hasPendingDatagrams()) {
        m_osc.receiveDatagram();
        ++m_datagrams;
    }
}
