// SPDX-License-Identifier: MIT

#pragma once

#include "common/Failure.h"
#include "proxy/ProxyOptions.h"
#include "proxy/server/RequestHandler.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

class ConnectionBudget;
class QSocketNotifier;

// One listening socket on one address and port and its client connections,
// whose sessions hand every request to the one handler; what a request is
// answered with is the handler's alone. Once closed it stops accepting and
// deletes itself when its last connection has ended.
//
// It accepts while the connection budget has room, or can make room by
// ending a connection that only waits for its client, and while the process
// has descriptors to spare; otherwise it stops watching the socket, and the
// clients wait in the backlog until a connection ends (or, when descriptors
// ran out, a short back-off has passed).
class ProxyListener : public QObject
{
    Q_OBJECT
public:
    ProxyListener(RequestHandler handler, const ProxyOptions &options, QObject *parent);
    ~ProxyListener() override;

    // Binds to the address given as numeric text; the failure otherwise.
    std::optional<Failure> bind(const QString &address, quint16 port);
    // Takes connections, the ones already waiting in the backlog first.
    void serve();
    // Stops accepting; idle connections close now, the others after the
    // reply to the request under way. Tells closed() why, once.
    void close(const QString &why = QStringLiteral("it was stopped"));

signals:
    void closed(const QString &why);

private:
    void acceptPending();
    void acceptNextTurn();
    void pauseAccepting(int error);
    void resumeAccepting();
    void addSession(int descriptor);
    void onSessionEnded();
    void closeSocket();

    RequestHandler m_handler;
    ProxyOptions m_options;
    QPointer<ConnectionBudget> m_budget;
    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_backOff;
    bool m_serving = false;
    bool m_paused = false;
    bool m_nextTurnWaited = false; // a full batch was taken this turn
    bool m_pauseReported = false;
    bool m_closed = false;
    int m_sessions = 0;
};
