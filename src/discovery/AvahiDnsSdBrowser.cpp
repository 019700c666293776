// SPDX-License-Identifier: MIT

#include "AvahiDnsSdBrowser.h"

#include "common/Pending.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString daemonName = QStringLiteral("org.freedesktop.Avahi");
const QString serverPath = QStringLiteral("/");
const QString serverInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString server2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString browserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");

constexpr qint32 anyInterface = -1;
constexpr qint32 anyProtocol = -1;
constexpr quint32 noFlags = 0;
constexpr quint32 lookupNoAddress = 8; // AVAHI_LOOKUP_NO_ADDRESS

// After a restart, announcers that are clients of the daemon register their
// services again only once it is back; the new browse waits at least this
// long before it calls the ones it has not seen again lost, and at most the
// second time when the daemon never says it has reported all it has.
constexpr auto leastSettleWait = 2s;
constexpr auto mostSettleWait = 10s;

// Waits before a browse is asked for again, or the bus connected again.
constexpr std::chrono::milliseconds firstRetryDelay = 250ms;
constexpr std::chrono::milliseconds mostRetryDelay = 5s;

std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay)
{
    return delay.count() == 0 ? firstRetryDelay : std::min(delay * 2, mostRetryDelay);
}

// The browser object's signals and the slots that take them.
struct BrowserSignal
{
    const char *name;
    const char *slot;
};
const BrowserSignal browserSignals[] = {
    {"ItemNew", SLOT(onItemNew(QDBusMessage))},
    {"ItemRemove", SLOT(onItemRemove(QDBusMessage))},
    {"Failure", SLOT(onFailure(QDBusMessage))},
    {"AllForNow", SLOT(onAllForNow(QDBusMessage))},
};

Failure failureOf(const QDBusError &error)
{
    return Failure(error.name() + QStringLiteral(": ") + error.message());
}

FoundService reportedInstance(const AvahiItem &item)
{
    FoundService instance;
    instance.name = item.name;
    instance.type = item.type;
    return instance;
}

QString objectKey(const QString &daemon, const QString &path)
{
    return daemon + QLatin1Char(' ') + path;
}

QDBusMessage prepareCall(const QString &daemon, const QString &serviceType)
{
    QDBusMessage prepare = QDBusMessage::createMethodCall(daemon, serverPath, server2Interface,
                                                          QStringLiteral("ServiceBrowserPrepare"));
    prepare << anyInterface << anyProtocol << serviceType << QString() << noFlags;
    return prepare;
}

} // namespace

AvahiDnsSdBrowser::AvahiDnsSdBrowser(QDBusConnection bus, QObject *parent)
    : DnsSdBrowser(parent)
    , m_bus(std::move(bus))
    , m_daemonWatch(daemonName, m_bus, QDBusServiceWatcher::WatchForOwnerChange)
    , m_portWatches(m_bus)
{
    connect(
        &m_portWatches, &AvahiPortWatches::portsChanged, this,
        [this](const QString &browseId, const AvahiItem &instance, const QList<quint16> &ports) {
            emit portsChanged(browseId, reportedInstance(instance), ports);
        });
    connect(&m_daemonWatch, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &oldOwner, const QString &newOwner) {
                onDaemonOwnerChanged(oldOwner, newOwner);
            });
    hookBus();
}

AvahiDnsSdBrowser::AvahiDnsSdBrowser(BusConnector connectBus, QObject *parent)
    : AvahiDnsSdBrowser(connectBus(), parent)
{
    m_connectBus = std::move(connectBus);
}

void AvahiDnsSdBrowser::hookBus()
{
    // QtDBus delivers the connection's own end as this local signal.
    m_bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                  QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"),
                  this, SLOT(onBusDisconnected(QDBusMessage)));
}

void AvahiDnsSdBrowser::onBusDisconnected(const QDBusMessage &)
{
    // The daemon is out of reach as surely as if it had gone.
    if (!m_daemonGone)
        onDaemonGone();
    m_daemonOwner.clear();
    if (!m_connectBus)
        return;
    m_reconnectDelay = nextDelay(std::chrono::milliseconds::zero());
    QTimer::singleShot(m_reconnectDelay, this, [this] { reconnectBus(); });
}

void AvahiDnsSdBrowser::reconnectBus()
{
    QDBusConnection bus = m_connectBus();
    if (!bus.isConnected()) {
        m_reconnectDelay = nextDelay(m_reconnectDelay);
        QTimer::singleShot(m_reconnectDelay, this, [this] { reconnectBus(); });
        return;
    }
    m_bus = bus;
    m_objectHooks.clear();
    m_browseOfObject.clear();
    m_portWatches.setBus(m_bus);
    m_daemonWatch.setConnection(m_bus);
    hookBus();
    // The daemon may have come on the new bus before we did: then no owner
    // change is to come, and its present owner says it is back.
    QDBusMessage owner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    owner << daemonName;
    call(
        owner,
        [this](const QDBusMessage &reply) {
            const QString name = reply.arguments().value(0).toString();
            if (!name.isEmpty())
                onDaemonOwnerChanged(QString(), name);
        },
        [](const QDBusError &) {}); // not there yet: its arrival is an owner change
}

void AvahiDnsSdBrowser::call(const QDBusMessage &message,
                             std::function<void(const QDBusMessage &)> onReply,
                             std::function<void(const QDBusError &)> onError)
{
    const auto failNow = [this, &onError](const QDBusError &error) {
        QMetaObject::invokeMethod(
            this, [error, onError = std::move(onError)] { onError(error); }, Qt::QueuedConnection);
    };
    // A connection that never reached its bus drops calls without an answer.
    if (!m_bus.isConnected()) {
        failNow(QDBusError(QDBusError::Disconnected, m_bus.lastError().message()));
        return;
    }
    // While the daemon is away, a call to its name could wait on the bus
    // starting one for as long as the call may take.
    if (m_daemonGone && message.service() == daemonName) {
        failNow(QDBusError(QDBusError::ServiceUnknown,
                           QStringLiteral("avahi-daemon is not on the bus")));
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, onReply = std::move(onReply), onError = std::move(onError)] {
                watcher->deleteLater();
                if (watcher->isError())
                    onError(watcher->error());
                else
                    onReply(watcher->reply());
            });
}

void AvahiDnsSdBrowser::hookObject(const QString &daemon, const QString &path,
                                   const QString &browseId)
{
    m_browseOfObject.insert(objectKey(daemon, path), browseId);
    // An empty service name: naming one would make QtDBus look its owner up
    // with a blocking call. Signals are told apart by path and sender
    // instead. Paths repeat across daemons, so a path is hooked once for all
    // the browses that use it.
    if (m_objectHooks[path]++ > 0)
        return;
    for (const BrowserSignal &browserSignal : browserSignals)
        m_bus.connect(QString(), path, browserInterface, QString::fromLatin1(browserSignal.name),
                      this, browserSignal.slot);
}

void AvahiDnsSdBrowser::unhookObject(const QString &daemon, const QString &path)
{
    if (m_browseOfObject.remove(objectKey(daemon, path)) == 0)
        return;
    const auto hooks = m_objectHooks.find(path);
    if (hooks == m_objectHooks.end() || --*hooks > 0)
        return;
    m_objectHooks.erase(hooks);
    for (const BrowserSignal &browserSignal : browserSignals)
        m_bus.disconnect(QString(), path, browserInterface, QString::fromLatin1(browserSignal.name),
                         this, browserSignal.slot);
}

QFuture<void> AvahiDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    auto accepted = std::make_shared<QPromise<void>>();
    accepted->start();
    Browse browse;
    browse.serviceType = serviceType;
    m_browses.insert(browseId, browse);

    // Prepare makes the browser object without starting it, so that we are
    // listening to it before its first report can come.
    call(
        prepareCall(daemonName, serviceType),
        [this, browseId, accepted](const QDBusMessage &reply) {
            const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            if (path.isEmpty()) {
                m_browses.remove(browseId);
                failPromise(*accepted,
                            Failure(QStringLiteral("avahi-daemon gave no service browser")));
                return;
            }
            Browse &browse = m_browses[browseId];
            browse.objectPath = path;
            // Later calls go to the daemon that made the object, not to
            // whichever one owns the well-known name by then.
            browse.daemon = reply.service().isEmpty() ? daemonName : reply.service();
            hookObject(browse.daemon, path, browseId);
            accepted->finish();
            start(browseId);
        },
        [this, browseId, accepted](const QDBusError &error) {
            m_browses.remove(browseId);
            failPromise(*accepted, failureOf(error));
        });
    return accepted->future();
}

void AvahiDnsSdBrowser::start(const QString &browseId)
{
    const Browse &browse = m_browses[browseId];
    const QDBusMessage startCall = QDBusMessage::createMethodCall(
        browse.daemon, browse.objectPath, browserInterface, QStringLiteral("Start"));
    call(
        startCall,
        [this, browseId](const QDBusMessage &) {
            const auto browse = m_browses.find(browseId);
            if (browse == m_browses.end() || browse->state != BrowseState::Starting)
                return;
            browse->state = BrowseState::Running;
            emit browsingBegun(browseId);
        },
        [this, browseId](const QDBusError &error) {
            failToBegin(browseId, error.name(), error.message());
        });
}

void AvahiDnsSdBrowser::failToBegin(const QString &browseId, const QString &cause,
                                    const QString &message)
{
    const auto browse = m_browses.find(browseId);
    if (browse == m_browses.end() || browse->state != BrowseState::Starting)
        return;
    const QString path = browse->objectPath;
    const QString daemon = browse->daemon;
    // A browse that failed to begin is over: nothing of it is kept.
    m_browses.erase(browse);
    m_portWatches.forgetBrowse(browseId);
    if (m_browseOfObject.value(objectKey(daemon, path)) == browseId) {
        unhookObject(daemon, path);
        // The failed object is of no further use to the daemon either.
        m_bus.send(
            QDBusMessage::createMethodCall(daemon, path, browserInterface, QStringLiteral("Free")));
    }
    emit browsingFailed(browseId, cause, message);
}

std::pair<QString, AvahiDnsSdBrowser::Browse *>
AvahiDnsSdBrowser::browseOf(const QDBusMessage &signal)
{
    // Object paths repeat once a daemon restarts; only its owner speaks for it.
    const QString browseId = m_browseOfObject.value(objectKey(signal.service(), signal.path()));
    const auto browse = m_browses.find(browseId);
    if (browseId.isEmpty() || browse == m_browses.end() || browse->state == BrowseState::Failed)
        return {QString(), nullptr};
    return {browseId, &*browse};
}

void AvahiDnsSdBrowser::onItemNew(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    const std::optional<AvahiItem> item = avahiItemFrom(signal);
    if (!browse || !item)
        return;
    if (browse->instances.add(*item))
        m_portWatches.watch(browseId, browse->daemon, *item);
    // Every copy is passed on; the browse keeps the instance once.
    emit instanceFound(browseId, reportedInstance(*item));
}

void AvahiDnsSdBrowser::onItemRemove(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    const std::optional<AvahiItem> item = avahiItemFrom(signal);
    if (!browse || !item)
        return;
    if (browse->instances.remove(*item)) {
        m_portWatches.unwatch(browseId, *item);
        emit instanceLost(browseId, reportedInstance(*item));
    }
}

void AvahiDnsSdBrowser::onFailure(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    if (!browse)
        return;
    // The signal carries the name of the daemon's error.
    const QString cause = signal.arguments().value(0).toString();
    if (browse->state == BrowseState::Starting) {
        failToBegin(browseId, cause, QStringLiteral("avahi-daemon could not browse"));
        return;
    }
    // A running browse stays blind no longer than it must.
    const QString daemon = browse->daemon;
    dropObject(*browse);
    m_portWatches.forgetBrowse(browseId);
    remakeLater(browseId, daemon);
}

void AvahiDnsSdBrowser::onAllForNow(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    if (!browse)
        return;
    browse->allForNow = true;
    settleIfDue(browseId);
}

void AvahiDnsSdBrowser::onDaemonOwnerChanged(const QString &oldOwner, const QString &newOwner)
{
    // Told twice after the bus came back: by the owner change and the lookup.
    if (!newOwner.isEmpty() && newOwner == m_daemonOwner)
        return;
    if (!oldOwner.isEmpty() && !m_daemonGone)
        onDaemonGone();
    m_daemonOwner = newOwner;
    if (newOwner.isEmpty())
        return;
    m_daemonGone = false;
    emit daemonBack();
    for (auto browse = m_browses.begin(); browse != m_browses.end(); ++browse) {
        if (browse->state != BrowseState::Starting && browse->daemon.isEmpty())
            remake(browse.key(), newOwner);
    }
}

void AvahiDnsSdBrowser::onDaemonGone()
{
    m_daemonGone = true;
    m_portWatches.forgetAll();
    // Browses still starting fail by themselves: their calls end with the
    // daemon. The others keep their instances until a new daemon has had its
    // say, so that a restart alone loses nothing.
    for (Browse &browse : m_browses) {
        if (browse.state != BrowseState::Starting)
            dropObject(browse);
    }
    emit daemonGone();
}

void AvahiDnsSdBrowser::dropObject(Browse &browse)
{
    if (!browse.objectPath.isEmpty())
        unhookObject(browse.daemon, browse.objectPath);
    if (!browse.before) {
        browse.before = browse.instances;
    } else {
        for (const AvahiItem &item : browse.instances.instances())
            browse.before->add(item);
    }
    browse.instances = AvahiInstanceCopies();
    browse.objectPath.clear();
    browse.daemon.clear();
    browse.allForNow = browse.settleDue = false;
    ++browse.generation;
}

void AvahiDnsSdBrowser::remakeLater(const QString &browseId, const QString &daemon)
{
    Browse &browse = m_browses[browseId];
    browse.retryDelay = nextDelay(browse.retryDelay);
    const int generation = browse.generation;
    QTimer::singleShot(browse.retryDelay, this, [this, browseId, daemon, generation] {
        const auto browse = m_browses.find(browseId);
        // A daemon that went meanwhile: its successor makes the browse anew.
        if (browse == m_browses.end() || browse->generation != generation || m_daemonGone)
            return;
        remake(browseId, daemon);
    });
}

void AvahiDnsSdBrowser::remake(const QString &browseId, const QString &daemon)
{
    const int generation = m_browses[browseId].generation;
    const auto current = [this, browseId, generation]() -> Browse * {
        const auto browse = m_browses.find(browseId);
        return browse != m_browses.end() && browse->generation == generation ? &*browse : nullptr;
    };
    // Straight to the daemon that just came: a call to the well-known name
    // could reach whichever one owns it by the time the call arrives.
    call(
        prepareCall(daemon, m_browses[browseId].serviceType),
        [this, browseId, daemon, current](const QDBusMessage &reply) {
            const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            const QString owner = reply.service().isEmpty() ? daemon : reply.service();
            Browse *browse = current();
            if (!browse) {
                if (!path.isEmpty())
                    m_bus.send(QDBusMessage::createMethodCall(owner, path, browserInterface,
                                                              QStringLiteral("Free")));
                return;
            }
            if (path.isEmpty()) {
                remakeLater(browseId, daemon);
                return;
            }
            browse->objectPath = path;
            browse->daemon = owner;
            hookObject(owner, path, browseId);
            call(
                QDBusMessage::createMethodCall(owner, path, browserInterface,
                                               QStringLiteral("Start")),
                [this, browseId, current](const QDBusMessage &) {
                    if (Browse *browse = current()) {
                        browse->state = BrowseState::Running;
                        browse->retryDelay = std::chrono::milliseconds::zero();
                        armSettle(browseId);
                    }
                },
                [this, browseId, daemon, current](const QDBusError &) {
                    if (Browse *browse = current()) {
                        dropObject(*browse);
                        remakeLater(browseId, daemon);
                    }
                });
        },
        [this, browseId, daemon, current](const QDBusError &) {
            if (current())
                remakeLater(browseId, daemon);
        });
}

void AvahiDnsSdBrowser::armSettle(const QString &browseId)
{
    const int generation = m_browses[browseId].generation;
    QTimer::singleShot(leastSettleWait, this, [this, browseId, generation] {
        const auto browse = m_browses.find(browseId);
        if (browse == m_browses.end() || browse->generation != generation)
            return;
        browse->settleDue = true;
        settleIfDue(browseId);
    });
    QTimer::singleShot(mostSettleWait, this, [this, browseId, generation] {
        const auto browse = m_browses.find(browseId);
        if (browse != m_browses.end() && browse->generation == generation)
            settle(*browse, browseId);
    });
}

void AvahiDnsSdBrowser::settleIfDue(const QString &browseId)
{
    const auto browse = m_browses.find(browseId);
    if (browse != m_browses.end() && browse->allForNow && browse->settleDue)
        settle(*browse, browseId);
}

void AvahiDnsSdBrowser::settle(Browse &browse, const QString &browseId)
{
    if (!browse.before)
        return;
    const QList<AvahiItem> before = browse.before->instances();
    browse.before.reset();
    for (const AvahiItem &item : before) {
        if (!browse.instances.contains(item))
            emit instanceLost(browseId, reportedInstance(item));
    }
}

QFuture<FoundService> AvahiDnsSdBrowser::resolve(const QString &browseId,
                                                 const FoundService &instance)
{
    const auto browse = m_browses.constFind(browseId);
    const bool known = browse != m_browses.cend();
    const std::optional<QString> type = instance.type ? instance.type
                                        : known       ? std::optional(browse->serviceType)
                                                      : std::nullopt;
    if (!instance.name || !type)
        return failedFuture<FoundService>(
            Failure(QStringLiteral("cannot resolve a service instance without name and type")));
    // The empty domain is the daemon's default one.
    const QString domain =
        known ? browse->instances.domainOf(*instance.name, *type).value_or(QString()) : QString();

    auto answer = std::make_shared<QPromise<FoundService>>();
    answer->start();
    QDBusMessage resolveCall = QDBusMessage::createMethodCall(
        daemonName, serverPath, serverInterface, QStringLiteral("ResolveService"));
    resolveCall << anyInterface << anyProtocol << *instance.name << *type << domain << anyProtocol
                << lookupNoAddress;
    call(
        resolveCall,
        [answer](const QDBusMessage &reply) {
            std::optional<FoundService> resolved = resolvedServiceFrom(reply);
            if (!resolved) {
                failPromise(*answer, Failure(QStringLiteral(
                                         "avahi-daemon answered the resolution in another form")));
                return;
            }
            answer->addResult(std::move(*resolved));
            answer->finish();
        },
        [answer](const QDBusError &error) { failPromise(*answer, failureOf(error)); });
    return answer->future();
}
