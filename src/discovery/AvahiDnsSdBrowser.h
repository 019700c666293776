// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiInstanceCopies.h"
#include "AvahiPortWatches.h"
#include "DnsSdBrowser.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QHash>

#include <chrono>
#include <functional>
#include <optional>

class QDBusError;
class QDBusMessage;

// DNS-SD through avahi-daemon over D-Bus. Every call is asynchronous: a bus
// without the daemon, or no bus at all, fails the pending result at once, and
// a daemon that goes away fails whatever was still waiting for it. When the
// daemon comes back, every browse that had begun is made anew on it. The
// ports of each present instance's service records are reported as they
// change.
class AvahiDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    explicit AvahiDnsSdBrowser(QDBusConnection bus = QDBusConnection::systemBus(),
                               QObject *parent = nullptr);
    // Connects to the bus, and again through connectBus whenever the bus
    // itself goes away (the D-Bus daemon restarts), until it is back.
    using BusConnector = std::function<QDBusConnection()>;
    explicit AvahiDnsSdBrowser(BusConnector connectBus, QObject *parent = nullptr);

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    // Never looks up an address: only host, port and TXT come back.
    QFuture<FoundService> resolve(const QString &browseId, const FoundService &instance) override;

private slots:
    void onItemNew(const QDBusMessage &signal);
    void onItemRemove(const QDBusMessage &signal);
    void onFailure(const QDBusMessage &signal);
    void onAllForNow(const QDBusMessage &signal);
    void onBusDisconnected(const QDBusMessage &signal);

private:
    enum class BrowseState { Starting, Running, Failed };
    struct Browse
    {
        QString serviceType;
        QString objectPath;
        QString daemon; // the unique bus name of the daemon that owns the object
        BrowseState state = BrowseState::Starting;
        AvahiInstanceCopies instances;
        // Made anew after a daemon restart: what the browse held before,
        // until the new daemon has had its say. Then whatever it did not
        // report again is lost.
        std::optional<AvahiInstanceCopies> before;
        bool allForNow = false;                  // the new daemon reported what it has
        bool settleDue = false;                  // the least wait for late announcements is over
        int generation = 0;                      // answers meant for an earlier object are ignored
        std::chrono::milliseconds retryDelay{0}; // before making it anew once more
    };

    void call(const QDBusMessage &message, std::function<void(const QDBusMessage &)> onReply,
              std::function<void(const QDBusError &)> onError);
    void start(const QString &browseId);
    void failToBegin(const QString &browseId, const QString &cause, const QString &message);
    // The browse a ServiceBrowser signal belongs to, or nullptr.
    std::pair<QString, Browse *> browseOf(const QDBusMessage &signal);

    void hookObject(const QString &daemon, const QString &path, const QString &browseId);
    void unhookObject(const QString &daemon, const QString &path);

    void onDaemonOwnerChanged(const QString &oldOwner, const QString &newOwner);
    void onDaemonGone();
    void remake(const QString &browseId, const QString &daemon);
    // The daemon refused to make the browse anew, or its browser failed:
    // tried again later, the waits growing, until the daemon accepts it.
    void remakeLater(const QString &browseId, const QString &daemon);
    void dropObject(Browse &browse);
    void hookBus();
    void reconnectBus();
    void armSettle(const QString &browseId);
    void settleIfDue(const QString &browseId);
    void settle(Browse &browse, const QString &browseId);

    QDBusConnection m_bus;
    BusConnector m_connectBus; // empty: the bus is not connected again
    std::chrono::milliseconds m_reconnectDelay{0};
    QString m_daemonOwner; // the daemon's unique name, once known
    QDBusServiceWatcher m_daemonWatch;
    AvahiPortWatches m_portWatches;
    bool m_daemonGone = false;                // known to have left the bus, and not back yet
    QHash<QString, Browse> m_browses;         // by browse id
    QHash<QString, QString> m_browseOfObject; // daemon and object path to browse id
    QHash<QString, int> m_objectHooks;        // object path to the browses listening on it
};
