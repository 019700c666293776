// SPDX-License-Identifier: MIT

#pragma once

#include <QTcpServer>

#include <functional>

// A QTcpServer that hands each accepted connection on as its bare descriptor:
// the relay drives its connections itself, so no QTcpSocket is made for them.
class DescriptorServer : public QTcpServer
{
    Q_OBJECT
public:
    using Accepted = std::function<void(int descriptor)>;

    explicit DescriptorServer(QObject *parent = nullptr);
    void onAccepted(Accepted accepted) { m_accepted = std::move(accepted); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Accepted m_accepted;
};
