// SPDX-License-Identifier: MIT

#include "ProxyListener.h"

#include "ForwardRequest.h"
#include "HttpSession.h"
#include "ListeningSocket.h"

#include <QHostAddress>

#include <cstring>
#include <unistd.h>

ProxyListener::ProxyListener(ServiceBrowsePtr browse, const ProxyOptions &options, QObject *parent)
    : QObject(parent)
    , m_browse(std::move(browse))
    , m_options(options)
{
}

std::optional<Failure> ProxyListener::bind(const QString &address, quint16 port)
{
    const auto failure = [&](const QString &cause) {
        return Failure(
            QStringLiteral("Failed to create server socket (%1), address = %2, port = %3")
                .arg(cause, address)
                .arg(port));
    };
    QHostAddress host;
    if (!host.setAddress(address))
        return failure(QStringLiteral("not a numeric IP address"));
    const ListeningSocket socket = ListeningSocket::open(host, port);
    if (socket.descriptor < 0) {
        return failure(QStringLiteral("OS Error: %1, errno = %2")
                           .arg(QString::fromLocal8Bit(std::strerror(socket.error)))
                           .arg(socket.error));
    }
    if (!m_server.setSocketDescriptor(socket.descriptor)) {
        ::close(socket.descriptor);
        return failure(m_server.errorString());
    }
    // Connections wait in the backlog until serve() takes them.
    m_server.pauseAccepting();
    return std::nullopt;
}

void ProxyListener::serve()
{
    m_server.onAccepted([this](int descriptor) { onNewConnection(descriptor); });
    m_server.resumeAccepting();
}

void ProxyListener::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_server.close();
    for (HttpSession *session : findChildren<HttpSession *>(Qt::FindDirectChildrenOnly))
        session->closeWhenIdle();
    onSessionEnded();
}

void ProxyListener::onNewConnection(int descriptor)
{
    auto *session = new HttpSession(
        descriptor, m_options,
        [this](const RequestTarget &target, HttpSession::Answered answered) {
            forwardRequest(target, *m_browse, *this, m_options.fetch, std::move(answered));
        },
        this);
    ++m_sessions;
    connect(session, &QObject::destroyed, this, [this] {
        --m_sessions;
        onSessionEnded();
    });
}

void ProxyListener::onSessionEnded()
{
    if (m_closed && m_sessions == 0)
        deleteLater();
}
