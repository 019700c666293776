// SPDX-License-Identifier: MIT

#include "AvahiPortWatches.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <optional>

namespace {

const QString server2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString resolverInterface = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
constexpr qint32 anyInterface = -1;
constexpr qint32 anyProtocol = -1;
constexpr quint32 lookupNoAddress = 8; // AVAHI_LOOKUP_NO_ADDRESS

QString objectKey(const QString &daemon, const QString &path)
{
    return daemon + QLatin1Char(' ') + path;
}

} // namespace

AvahiPortWatches::AvahiPortWatches(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

QString AvahiPortWatches::keyOf(const QString &browseId, const AvahiItem &instance)
{
    return QStringList{browseId, instance.name, instance.type, instance.domain}.join(
        QLatin1Char('\n'));
}

void AvahiPortWatches::watch(const QString &browseId, const QString &daemon,
                             const AvahiItem &instance)
{
    const QString key = keyOf(browseId, instance);
    if (m_watches.contains(key) || !m_bus.isConnected())
        return;
    const quint64 serial = ++m_serial;
    m_watches.insert(key, Watch{browseId, instance, daemon, QString(), std::nullopt, serial});

    QDBusMessage prepare = QDBusMessage::createMethodCall(
        daemon, QStringLiteral("/"), server2Interface, QStringLiteral("ServiceResolverPrepare"));
    prepare << anyInterface << anyProtocol << instance.name << instance.type << instance.domain
            << anyProtocol << lookupNoAddress;
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(prepare), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, key, serial] {
        pending->deleteLater();
        if (pending->isError())
            return; // the instance stays found, only its port is not watched
        const QDBusMessage reply = pending->reply();
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        const auto watch = m_watches.find(key);
        if (path.isEmpty())
            return;
        if (watch == m_watches.end() || watch->serial != serial) {
            m_bus.send(QDBusMessage::createMethodCall(reply.service(), path, resolverInterface,
                                                      QStringLiteral("Free")));
            return;
        }
        watch->path = path;
        watch->daemon = reply.service().isEmpty() ? watch->daemon : reply.service();
        m_byObject.insert(objectKey(watch->daemon, path), key);
        // No service name, so that QtDBus looks up no owner with a blocking
        // call; the sender and path tell the signals apart.
        m_bus.connect(QString(), path, resolverInterface, QStringLiteral("Found"), this,
                      SLOT(onFound(QDBusMessage)));
        m_bus.send(QDBusMessage::createMethodCall(watch->daemon, path, resolverInterface,
                                                  QStringLiteral("Start")));
    });
}

void AvahiPortWatches::onFound(const QDBusMessage &signal)
{
    const auto watch = m_watches.find(m_byObject.value(objectKey(signal.service(), signal.path())));
    const std::optional<FoundService> resolved = resolvedServiceFrom(signal);
    if (watch == m_watches.end() || !resolved || !resolved->port)
        return;
    const std::optional<quint16> before = watch->port;
    watch->port = resolved->port;
    if (before && before != resolved->port)
        emit portChanged(watch->browseId, watch->instance);
}

void AvahiPortWatches::resolved(const QString &browseId, const QString &name, const QString &type,
                                quint16 port)
{
    for (Watch &watch : m_watches) {
        if (watch.browseId == browseId && watch.instance.name == name &&
            watch.instance.type == type && !watch.port)
            watch.port = port;
    }
}

void AvahiPortWatches::release(const Watch &watch)
{
    if (watch.path.isEmpty())
        return;
    m_byObject.remove(objectKey(watch.daemon, watch.path));
    m_bus.disconnect(QString(), watch.path, resolverInterface, QStringLiteral("Found"), this,
                     SLOT(onFound(QDBusMessage)));
    m_bus.send(QDBusMessage::createMethodCall(watch.daemon, watch.path, resolverInterface,
                                              QStringLiteral("Free")));
}

void AvahiPortWatches::unwatch(const QString &browseId, const AvahiItem &instance)
{
    const auto watch = m_watches.find(keyOf(browseId, instance));
    if (watch == m_watches.end())
        return;
    release(*watch);
    m_watches.erase(watch);
}

void AvahiPortWatches::forgetBrowse(const QString &browseId)
{
    for (auto watch = m_watches.begin(); watch != m_watches.end();) {
        if (watch->browseId != browseId) {
            ++watch;
            continue;
        }
        release(*watch);
        watch = m_watches.erase(watch);
    }
}

void AvahiPortWatches::forgetAll()
{
    for (const Watch &watch : std::as_const(m_watches)) {
        if (!watch.path.isEmpty())
            m_bus.disconnect(QString(), watch.path, resolverInterface, QStringLiteral("Found"),
                             this, SLOT(onFound(QDBusMessage)));
    }
    m_watches.clear();
    m_byObject.clear();
}
