// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiMessages.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QDBusMessage;

// Avahi's service browser tells only that a name comes or goes, and its
// resolver keeps giving one port while the cache holds two service (SRV)
// records for the name, as it does for a while after a service restarts on a
// new port whose responder sets no cache-flush bit. These keep one record
// browser per present instance on the daemon, for its SRV records, and tell
// the ports those records name each time they change.
class AvahiPortWatches : public QObject
{
    Q_OBJECT
public:
    explicit AvahiPortWatches(QDBusConnection bus, QObject *parent = nullptr);

    // Watches instance of browseId on daemon (a unique bus name).
    void watch(const QString &browseId, const QString &daemon, const AvahiItem &instance);
    void unwatch(const QString &browseId, const AvahiItem &instance);
    void forgetBrowse(const QString &browseId);
    // The daemon went away, and its objects with it.
    void forgetAll();
    // The bus was connected anew; nothing is watched on the old one.
    void setBus(QDBusConnection bus);

signals:
    // The ports the instance's records name now, oldest first.
    void portsChanged(const QString &browseId, const AvahiItem &instance,
                      const QList<quint16> &ports);

private slots:
    void onItemNew(const QDBusMessage &signal);
    void onItemRemove(const QDBusMessage &signal);

private:
    using Copy = std::pair<int, int>; // interface, protocol
    struct Port
    {
        quint16 port = 0;
        QSet<Copy> copies;
    };
    struct Watch
    {
        QString browseId;
        AvahiItem instance;
        QString daemon;
        QString path; // empty until the daemon has made the object
        QList<Port> ports;
        quint64 serial = 0;
    };

    static QString keyOf(const QString &browseId, const AvahiItem &instance);
    Watch *watchOf(const QDBusMessage &signal);
    void hook(const QString &path, bool on);
    void release(const Watch &watch);
    void report(const Watch &watch);

    QDBusConnection m_bus;
    QHash<QString, Watch> m_watches;    // by browse and instance
    QHash<QString, QString> m_byObject; // daemon and object path to watch key
    quint64 m_serial = 0;
};

// The full DNS name of an instance's records, its label escaped as avahi
// expects: "My Game.x" of "_oscjson._tcp" in "local" is
// "My Game\.x._oscjson._tcp.local".
QString avahiServiceName(const QString &name, const QString &type, const QString &domain);
// The port of an SRV record's data, or nothing when it is too short.
std::optional<quint16> srvPortOf(const QByteArray &rdata);
