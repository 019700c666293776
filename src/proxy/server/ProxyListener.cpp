// SPDX-License-Identifier: MIT

#include "proxy/server/ProxyListener.h"

#include "common/Console.h"
#include "proxy/SocketCalls.h"
#include "proxy/server/ConnectionBudget.h"
#include "proxy/server/HttpSession.h"
#include "proxy/server/ListeningSocket.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

namespace {

// Connections taken in one turn of the event loop, so a flood of them cannot
// starve the connections already open.
constexpr int acceptBatch = 64;

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of the one connection being accepted (Linux reports pending network
// errors through accept); the next one in the backlog may be fine.
bool connectionError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
#if defined(EHOSTDOWN)
    case EHOSTDOWN:
#endif
#if defined(ENONET)
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

QString errorText(int error)
{
    return SocketCalls::errorText(error) + QStringLiteral(", ") + SocketCalls::errorCode(error);
}

} // namespace

ProxyListener::ProxyListener(RequestHandler handler, const ProxyOptions &options, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_options(options)
    , m_budget(options.connections ? options.connections : ConnectionBudget::forProcess())
{
    m_backOff.setSingleShot(true);
    connect(&m_backOff, &QTimer::timeout, this, &ProxyListener::resumeAccepting);
    connect(m_budget, &ConnectionBudget::returned, this, &ProxyListener::resumeAccepting);
}

ProxyListener::~ProxyListener()
{
    closeSocket();
    // The sessions go with the listener and give their places back as they
    // go. That room is for the other listeners: this one, paused on a full
    // budget, has no socket left to resume.
    if (m_budget)
        disconnect(m_budget, nullptr, this, nullptr);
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
    if (socket.descriptor < 0)
        return failure(QStringLiteral("OS Error: %1").arg(errorText(socket.error)));
    m_descriptor = socket.descriptor;
    // Connections wait in the backlog until serve() takes them.
    m_notifier = new QSocketNotifier(qintptr(m_descriptor), QSocketNotifier::Read, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &ProxyListener::acceptPending);
    return std::nullopt;
}

void ProxyListener::serve()
{
    if (m_closed || !m_notifier)
        return;
    m_serving = true;
    m_notifier->setEnabled(true);
}

void ProxyListener::close(const QString &why)
{
    if (m_closed)
        return;
    m_closed = true;
    m_backOff.stop();
    closeSocket();
    for (HttpSession *session : findChildren<HttpSession *>(Qt::FindDirectChildrenOnly))
        session->closeWhenIdle();
    emit closed(why);
    onSessionEnded();
}

void ProxyListener::acceptPending()
{
    // A session reads its request at once, and its handler may close this
    // listener; then the socket is gone and taking stops.
    for (int taken = 0; taken < acceptBatch && !m_closed; ++taken) {
        // A full budget makes room by ending the connection that has waited
        // longest for its client, once a new one is there to take its place;
        // when all of them are busy, clients wait in the backlog.
        const bool full = m_budget && m_budget->exhausted();
        if (full && m_budget->waiting() == 0) {
            pauseAccepting(0);
            return;
        }
        const int descriptor = SocketCalls::acceptConnection(m_descriptor);
        if (descriptor >= 0) {
            m_pauseReported = false;
            if (full)
                m_budget->reclaimOldest();
            addSession(descriptor);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (connectionError(error))
            continue;
        pauseAccepting(error);
        return;
    }
    if (!m_closed)
        acceptNextTurn();
}

void ProxyListener::acceptNextTurn()
{
    // A full batch, and more may wait: the socket is watched again once the
    // loop has done the rest of its work. Qt's Windows dispatcher runs every
    // socket message it has before any posted event, so a listener watched
    // throughout would keep the sessions' readiness and a quit waiting until
    // the backlog is empty.
    m_notifier->setEnabled(false);
    m_nextTurnWaited = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_nextTurnWaited = false;
            if (!m_paused && m_serving && !m_closed && m_notifier)
                m_notifier->setEnabled(true);
        },
        Qt::QueuedConnection);
}

void ProxyListener::pauseAccepting(int error)
{
    // Watching the socket now would wake the loop at once for connections
    // that cannot be taken; a session's end (or the back-off) resumes.
    m_paused = true;
    m_notifier->setEnabled(false);
    if (error == 0)
        return;
    // One line for each stretch of failures, not one for each retry.
    if (!m_pauseReported) {
        m_pauseReported = true;
        Console::unawaitedFailure(
            QStringLiteral("Accepting connections paused (%1)").arg(errorText(error)));
    }
    m_backOff.start(outOfDescriptors(error) ? m_options.acceptBackOff
                                            : 4 * m_options.acceptBackOff);
}

void ProxyListener::resumeAccepting()
{
    if (!m_paused || !m_serving || m_closed)
        return;
    m_paused = false;
    if (!m_nextTurnWaited)
        m_notifier->setEnabled(true);
}

void ProxyListener::addSession(int descriptor)
{
    // The sessions go before the listener does; each calls its one handler
    // through it rather than holding a copy.
    auto *session = new HttpSession(
        descriptor, m_options,
        [this](const RequestTarget &request, const ConnectionSide &connection,
               AnswerDone answered) { return m_handler(request, connection, std::move(answered)); },
        m_budget, this);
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

void ProxyListener::closeSocket()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_descriptor >= 0)
        SocketCalls::closeSocket(m_descriptor);
    m_descriptor = -1;
}
