// SPDX-License-Identifier: MIT

#include "AvahiDnsSdBrowser.h"

#include "common/Pending.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <memory>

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

} // namespace

AvahiDnsSdBrowser::AvahiDnsSdBrowser(QDBusConnection bus, QObject *parent)
    : DnsSdBrowser(parent)
    , m_bus(std::move(bus))
{
}

void AvahiDnsSdBrowser::call(const QDBusMessage &message,
                             std::function<void(const QDBusMessage &)> onReply,
                             std::function<void(const QDBusError &)> onError)
{
    // A connection that never reached its bus drops calls without an answer.
    if (!m_bus.isConnected()) {
        const QDBusError error(QDBusError::Disconnected, m_bus.lastError().message());
        QMetaObject::invokeMethod(
            this, [error, onError = std::move(onError)] { onError(error); }, Qt::QueuedConnection);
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

QFuture<void> AvahiDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    auto accepted = std::make_shared<QPromise<void>>();
    accepted->start();
    m_browses.insert(browseId, Browse{serviceType, {}, {}, BrowseState::Starting, {}});

    // Prepare makes the browser object without starting it, so that we are
    // listening to it before its first report can come.
    QDBusMessage prepare = QDBusMessage::createMethodCall(daemonName, serverPath, server2Interface,
                                                          QStringLiteral("ServiceBrowserPrepare"));
    prepare << anyInterface << anyProtocol << serviceType << QString() << noFlags;
    call(
        prepare,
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
            m_browseOfObject.insert(path, browseId);
            // An empty service name: naming one would make QtDBus look its
            // owner up with a blocking call. Signals are told apart by path
            // and sender instead.
            for (const BrowserSignal &browserSignal : browserSignals)
                m_bus.connect(QString(), path, browserInterface,
                              QString::fromLatin1(browserSignal.name), this, browserSignal.slot);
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
    if (m_browseOfObject.value(path) == browseId) {
        m_browseOfObject.remove(path);
        for (const BrowserSignal &browserSignal : browserSignals)
            m_bus.disconnect(QString(), path, browserInterface,
                             QString::fromLatin1(browserSignal.name), this, browserSignal.slot);
        // The failed object is of no further use to the daemon either.
        m_bus.send(
            QDBusMessage::createMethodCall(daemon, path, browserInterface, QStringLiteral("Free")));
    }
    emit browsingFailed(browseId, cause, message);
}

std::pair<QString, AvahiDnsSdBrowser::Browse *>
AvahiDnsSdBrowser::browseOf(const QDBusMessage &signal)
{
    const QString browseId = m_browseOfObject.value(signal.path());
    const auto browse = m_browses.find(browseId);
    // Object paths repeat once a daemon restarts; only its owner speaks for it.
    if (browseId.isEmpty() || browse == m_browses.end() || browse->daemon != signal.service() ||
        browse->state == BrowseState::Failed)
        return {QString(), nullptr};
    return {browseId, &*browse};
}

void AvahiDnsSdBrowser::onItemNew(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    const std::optional<AvahiItem> item = avahiItemFrom(signal);
    if (!browse || !item)
        return;
    browse->instances.add(*item);
    // Every copy is passed on; the browse keeps the instance once.
    emit instanceFound(browseId, reportedInstance(*item));
}

void AvahiDnsSdBrowser::onItemRemove(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    const std::optional<AvahiItem> item = avahiItemFrom(signal);
    if (!browse || !item)
        return;
    if (browse->instances.remove(*item))
        emit instanceLost(browseId, reportedInstance(*item));
}

void AvahiDnsSdBrowser::onFailure(const QDBusMessage &signal)
{
    const auto [browseId, browse] = browseOf(signal);
    if (!browse)
        return;
    // The signal carries the name of the daemon's error.
    const QString cause = signal.arguments().value(0).toString();
    if (browse->state == BrowseState::Starting)
        failToBegin(browseId, cause, QStringLiteral("avahi-daemon could not browse"));
    else
        browse->state = BrowseState::Failed;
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
