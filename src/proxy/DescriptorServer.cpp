// SPDX-License-Identifier: MIT

#include "DescriptorServer.h"

#include <unistd.h>

DescriptorServer::DescriptorServer(QObject *parent)
    : QTcpServer(parent)
{
}

void DescriptorServer::incomingConnection(qintptr descriptor)
{
    if (m_accepted)
        m_accepted(int(descriptor));
    else
        ::close(int(descriptor));
}
