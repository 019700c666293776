// SPDX-License-Identifier: MIT

#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantList>

#include <optional>

// Stands in for avahi-daemon on a bus of the test's own, for the answers a
// real daemon cannot be made to give: a refused Start, a browser that fails,
// replies and signals of the wrong shape.
class FakeAvahiDaemon : public QDBusVirtualObject
{
    Q_OBJECT
public:
    enum class StartAnswer { Begin, Refuse, FailFirst };

    explicit FakeAvahiDaemon(const QDBusConnection &connection);
    ~FakeAvahiDaemon() override;

    // Takes org.freedesktop.Avahi on the bus; the error when it cannot.
    std::optional<QString> serve();

    StartAnswer startAnswer = StartAnswer::Begin;
    QVariantList resolveReply; // the arguments ResolveService answers with

    // What the browser asked for last.
    QVariantList lastPrepare;
    QVariantList lastResolve;
    // The object made by the last ServiceBrowserPrepare.
    QString browserPath() const;

    // Sends a signal of the last service browser object, as the daemon would.
    void emitBrowserSignal(const QString &member, const QVariantList &arguments);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    QDBusConnection m_connection;
    int m_browsers = 0;
};
