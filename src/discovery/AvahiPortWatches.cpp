// SPDX-License-Identifier: MIT

#include "AvahiPortWatches.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <algorithm>

namespace {

const QString server2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString recordBrowserInterface = QStringLiteral("org.freedesktop.Avahi.RecordBrowser");
constexpr qint32 anyInterface = -1;
constexpr qint32 anyProtocol = -1;
constexpr quint16 classIn = 1;
constexpr quint16 typeSrv = 33;
constexpr quint32 noFlags = 0;

QString objectKey(const QString &daemon, const QString &path)
{
    return daemon + QLatin1Char(' ') + path;
}

template <typename T>
bool holds(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<T>();
}

// (interface, protocol, name, class, type, rdata, flags) of a record
// browser's ItemNew and ItemRemove: the copy and its SRV port.
std::optional<std::pair<std::pair<int, int>, quint16>> srvItemFrom(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    if (args.size() != 7 || !holds<int>(args[0]) || !holds<int>(args[1]) ||
        !holds<ushort>(args[3]) || !holds<ushort>(args[4]) || !holds<QByteArray>(args[5]))
        return std::nullopt;
    if (args[3].value<ushort>() != classIn || args[4].value<ushort>() != typeSrv)
        return std::nullopt;
    const std::optional<quint16> port = srvPortOf(args[5].toByteArray());
    if (!port)
        return std::nullopt;
    return std::pair{std::pair{args[0].toInt(), args[1].toInt()}, *port};
}

} // namespace

QString avahiServiceName(const QString &name, const QString &type, const QString &domain)
{
    // Bytes of multi-byte characters go through as they are.
    QByteArray out;
    for (const char byte : name.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '.' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += QByteArray("\\") + QByteArray::number(c).rightJustified(3, '0');
        } else {
            out += char(c);
        }
    }
    return QString::fromUtf8(out) + QLatin1Char('.') + type + QLatin1Char('.') + domain;
}

std::optional<quint16> srvPortOf(const QByteArray &rdata)
{
    // priority, weight, port (each 16 bits, network order), then the target.
    if (rdata.size() < 7)
        return std::nullopt;
    return quint16((quint8(rdata[4]) << 8) | quint8(rdata[5]));
}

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

void AvahiPortWatches::hook(const QString &path, bool on)
{
    // No service name, so that QtDBus looks up no owner with a blocking
    // call; the sender and path tell the signals apart.
    const auto hookOne = [&](const QString &member, const char *slot) {
        if (on)
            m_bus.connect(QString(), path, recordBrowserInterface, member, this, slot);
        else
            m_bus.disconnect(QString(), path, recordBrowserInterface, member, this, slot);
    };
    hookOne(QStringLiteral("ItemNew"), SLOT(onItemNew(QDBusMessage)));
    hookOne(QStringLiteral("ItemRemove"), SLOT(onItemRemove(QDBusMessage)));
}

void AvahiPortWatches::watch(const QString &browseId, const QString &daemon,
                             const AvahiItem &instance)
{
    const QString key = keyOf(browseId, instance);
    if (m_watches.contains(key) || !m_bus.isConnected())
        return;
    const quint64 serial = ++m_serial;
    m_watches.insert(key, Watch{browseId, instance, daemon, QString(), {}, serial});

    QDBusMessage prepare = QDBusMessage::createMethodCall(
        daemon, QStringLiteral("/"), server2Interface, QStringLiteral("RecordBrowserPrepare"));
    prepare << anyInterface << anyProtocol
            << avahiServiceName(instance.name, instance.type, instance.domain)
            << QVariant::fromValue(classIn) << QVariant::fromValue(typeSrv) << noFlags;
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(prepare), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, key, serial] {
        pending->deleteLater();
        if (pending->isError())
            return; // the instance stays found; its resolutions give its port
        const QDBusMessage reply = pending->reply();
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        const auto watch = m_watches.find(key);
        if (path.isEmpty())
            return;
        if (watch == m_watches.end() || watch->serial != serial) {
            m_bus.send(QDBusMessage::createMethodCall(reply.service(), path, recordBrowserInterface,
                                                      QStringLiteral("Free")));
            return;
        }
        watch->path = path;
        watch->daemon = reply.service().isEmpty() ? watch->daemon : reply.service();
        m_byObject.insert(objectKey(watch->daemon, path), key);
        hook(path, true);
        m_bus.send(QDBusMessage::createMethodCall(watch->daemon, path, recordBrowserInterface,
                                                  QStringLiteral("Start")));
    });
}

AvahiPortWatches::Watch *AvahiPortWatches::watchOf(const QDBusMessage &signal)
{
    const auto watch = m_watches.find(m_byObject.value(objectKey(signal.service(), signal.path())));
    return watch == m_watches.end() ? nullptr : &*watch;
}

void AvahiPortWatches::report(const Watch &watch)
{
    QList<quint16> ports;
    for (const Port &port : watch.ports)
        ports.append(port.port);
    emit portsChanged(watch.browseId, watch.instance, ports);
}

void AvahiPortWatches::onItemNew(const QDBusMessage &signal)
{
    Watch *watch = watchOf(signal);
    const auto item = srvItemFrom(signal);
    if (!watch || !item)
        return;
    const auto &[copy, port] = *item;
    const auto known = std::find_if(watch->ports.begin(), watch->ports.end(),
                                    [port = port](const Port &p) { return p.port == port; });
    if (known != watch->ports.end()) {
        known->copies.insert(copy);
        return;
    }
    watch->ports.append(Port{port, {copy}});
    report(*watch);
}

void AvahiPortWatches::onItemRemove(const QDBusMessage &signal)
{
    Watch *watch = watchOf(signal);
    const auto item = srvItemFrom(signal);
    if (!watch || !item)
        return;
    const auto &[copy, port] = *item;
    const auto known = std::find_if(watch->ports.begin(), watch->ports.end(),
                                    [port = port](const Port &p) { return p.port == port; });
    if (known == watch->ports.end() || !known->copies.remove(copy) || !known->copies.isEmpty())
        return;
    watch->ports.erase(known);
    report(*watch);
}

void AvahiPortWatches::release(const Watch &watch)
{
    if (watch.path.isEmpty())
        return;
    m_byObject.remove(objectKey(watch.daemon, watch.path));
    hook(watch.path, false);
    m_bus.send(QDBusMessage::createMethodCall(watch.daemon, watch.path, recordBrowserInterface,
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

void AvahiPortWatches::setBus(QDBusConnection bus)
{
    forgetAll();
    m_bus = std::move(bus);
}

void AvahiPortWatches::forgetAll()
{
    for (const Watch &watch : std::as_const(m_watches)) {
        if (!watch.path.isEmpty())
            hook(watch.path, false);
    }
    m_watches.clear();
    m_byObject.clear();
}
