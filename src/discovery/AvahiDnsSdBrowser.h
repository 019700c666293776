// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiInstanceCopies.h"
#include "DnsSdBrowser.h"

#include <QDBusConnection>
#include <QHash>

#include <functional>

class QDBusError;
class QDBusMessage;

// DNS-SD through avahi-daemon over D-Bus. Every call is asynchronous: a bus
// without the daemon, or no bus at all, fails the pending result at once, and
// a daemon that goes away fails whatever was still waiting for it.
class AvahiDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    explicit AvahiDnsSdBrowser(QDBusConnection bus = QDBusConnection::systemBus(),
                               QObject *parent = nullptr);

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    // Never looks up an address: only host, port and TXT come back.
    QFuture<FoundService> resolve(const QString &browseId, const FoundService &instance) override;

private slots:
    void onItemNew(const QDBusMessage &signal);
    void onItemRemove(const QDBusMessage &signal);
    void onFailure(const QDBusMessage &signal);

private:
    enum class BrowseState { Starting, Running, Failed };
    struct Browse
    {
        QString serviceType;
        QString objectPath;
        QString daemon; // the unique bus name of the daemon that owns the object
        BrowseState state = BrowseState::Starting;
        AvahiInstanceCopies instances;
    };

    void call(const QDBusMessage &message, std::function<void(const QDBusMessage &)> onReply,
              std::function<void(const QDBusError &)> onError);
    void prepared(const QString &browseId, const QDBusMessage &reply);
    void start(const QString &browseId);
    void failToBegin(const QString &browseId, const QString &cause, const QString &message);
    // The browse a ServiceBrowser signal belongs to, or nullptr.
    std::pair<QString, Browse *> browseOf(const QDBusMessage &signal);

    QDBusConnection m_bus;
    QHash<QString, Browse> m_browses;         // by browse id
    QHash<QString, QString> m_browseOfObject; // object path to browse id
};
