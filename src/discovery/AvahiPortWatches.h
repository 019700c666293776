// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiMessages.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

class QDBusMessage;

// Avahi's service browser tells only that a name comes or goes. A service
// that is announced again under the same name on another port (a game that
// restarts and takes a new port) keeps its name, so the browser says
// nothing. These keep one resolver object per present instance on the
// daemon, which signals the instance's records each time they change, and
// tell when its port is another than before.
class AvahiPortWatches : public QObject
{
    Q_OBJECT
public:
    explicit AvahiPortWatches(QDBusConnection bus, QObject *parent = nullptr);

    // Watches instance of browseId on daemon (a unique bus name).
    void watch(const QString &browseId, const QString &daemon, const AvahiItem &instance);
    void unwatch(const QString &browseId, const AvahiItem &instance);
    // The port a resolution of the instance gave, which the browse now
    // knows; the first the resolver object tells, when it says anything
    // before its records change, is the same.
    void resolved(const QString &browseId, const QString &name, const QString &type, quint16 port);
    void forgetBrowse(const QString &browseId);
    // The daemon went away, and its objects with it.
    void forgetAll();

signals:
    void portChanged(const QString &browseId, const AvahiItem &instance);

private slots:
    void onFound(const QDBusMessage &signal);

private:
    struct Watch
    {
        QString browseId;
        AvahiItem instance;
        QString daemon;
        QString path; // empty until the daemon has made the object
        std::optional<quint16> port;
        quint64 serial = 0;
    };

    static QString keyOf(const QString &browseId, const AvahiItem &instance);
    void release(const Watch &watch);

    QDBusConnection m_bus;
    QHash<QString, Watch> m_watches;    // by browse and instance
    QHash<QString, QString> m_byObject; // daemon and object path to watch key
    quint64 m_serial = 0;
};
