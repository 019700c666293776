// SPDX-License-Identifier: MIT

#include "ServiceBrowse.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QUuid>

#include <algorithm>

ServiceBrowse::ServiceBrowse(QString id, LocalServiceCheck check)
    : m_id(std::move(id))
    , m_check(std::move(check))
{
}

namespace {
// The instance name comes from the network: quoted, and with control
// characters escaped so that it stays on its one console line.
QString quotedName(const FoundService &instance)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : instance.name.value_or(QString())) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph || c == u'"' || c == u'\\')
            quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

void reportIgnored(const FoundService &instance, const QString &why)
{
    Console::debugLine(
        QStringLiteral("Ignoring OSCJSON mDNS service %1 on port %2: %3")
            .arg(quotedName(instance),
                 instance.port ? QString::number(*instance.port) : QStringLiteral("(none)"), why));
}

bool holdsInstance(const QList<FoundService> &list, const FoundService &instance)
{
    return std::any_of(list.cbegin(), list.cend(),
                       [&](const FoundService &present) { return present.sameInstance(instance); });
}
} // namespace

// Runs one browse start: wires the browser's reports to the browse, and
// completes the start once the request was accepted and browsing has begun.
class BrowseStart : public QObject
{
public:
    BrowseStart(DnsSdBrowser *browser, const QString &serviceType, LocalServiceCheck check)
        : QObject(browser)
        , m_browser(browser)
        , m_browse(new ServiceBrowse(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     std::move(check)))
    {
        m_promise.start();
        ServiceBrowse *browse = m_browse.get();
        const QString id = browse->id();

        m_reports << connect(browser, &DnsSdBrowser::instanceFound, browse,
                             [browser, browse, id](const QString &browseId, const FoundService &s) {
                                 if (browseId == id)
                                     onFound(browser, browse, s);
                             });
        m_reports << connect(browser, &DnsSdBrowser::instanceLost, browse,
                             [browse, id](const QString &browseId, const FoundService &s) {
                                 if (browseId == id)
                                     onLost(browse, s);
                             });
        connect(browser, &DnsSdBrowser::browsingBegun, this, [this, id](const QString &browseId) {
            if (browseId != id)
                return;
            m_begun = true;
            completeIfReady();
        });
        connect(browser, &DnsSdBrowser::browsingFailed, this,
                [this, id](const QString &browseId, const QString &cause, const QString &message) {
                    if (browseId == id)
                        fail(Failure(cause + QStringLiteral(": ") + message));
                });

        whenFinished(browser->browse(id, serviceType), this, [this](QFuture<void> accepted) {
            const Outcome<void> outcome = outcomeOf(accepted);
            if (!outcome.ok()) {
                fail(*outcome.failure);
                return;
            }
            m_accepted = true;
            completeIfReady();
        });
    }

    QFuture<ServiceBrowsePtr> future() { return m_promise.future(); }

private:
    // The browse handles found and lost reports itself for as long as it
    // lives; the resolution's answer is dropped if the browse is gone.
    static void onFound(DnsSdBrowser *browser, ServiceBrowse *browse, const FoundService &reported);
    static void onLost(ServiceBrowse *browse, const FoundService &reported);
    static void onResolved(ServiceBrowse *browse, const FoundService &merged);
    static void onChecked(ServiceBrowse *browse, const FoundService &merged, QFuture<void> check);

    void completeIfReady()
    {
        if (m_done || !m_accepted || !m_begun)
            return;
        m_done = true;
        m_promise.addResult(m_browse);
        m_promise.finish();
        finishStart();
    }

    void fail(const Failure &failure)
    {
        if (m_done)
            return;
        m_done = true;
        // A browse whose start failed takes no further reports.
        for (const auto &connection : std::as_const(m_reports))
            disconnect(connection);
        failPromise(m_promise, failure);
        finishStart();
    }

    void finishStart()
    {
        m_browse.reset();
        disconnect(m_browser, nullptr, this, nullptr);
        deleteLater();
    }

    DnsSdBrowser *m_browser;
    ServiceBrowsePtr m_browse;
    QPromise<ServiceBrowsePtr> m_promise;
    QList<QMetaObject::Connection> m_reports;
    bool m_accepted = false;
    bool m_begun = false;
    bool m_done = false;
};

void BrowseStart::onFound(DnsSdBrowser *browser, ServiceBrowse *browse,
                          const FoundService &reported)
{
    if (reported.isEmpty())
        return;
    // Instances are added in the order their resolutions and checks
    // complete; a failed resolution drops the instance until it is reported
    // again.
    whenFinished(browser->resolve(browse->id(), reported), browse,
                 [browse, reported](QFuture<FoundService> resolution) {
                     const Outcome<FoundService> outcome = outcomeOf(resolution);
                     if (outcome.ok())
                         onResolved(browse, reported.mergedWith(*outcome.value));
                 });
}

void BrowseStart::onResolved(ServiceBrowse *browse, const FoundService &merged)
{
    if (holdsInstance(browse->m_found, merged))
        return;
    // The same instance reported once per interface and protocol: a check
    // of its port that is already out speaks for every copy.
    for (const FoundService &checking : std::as_const(browse->m_checking)) {
        if (checking.sameInstance(merged) && checking.port == merged.port)
            return;
    }
    browse->m_checking.append(merged);
    whenFinished(browse->m_check(merged), browse,
                 [browse, merged](QFuture<void> check) { onChecked(browse, merged, check); });
}

void BrowseStart::onChecked(ServiceBrowse *browse, const FoundService &merged, QFuture<void> check)
{
    browse->m_checking.removeOne(merged);
    const Outcome<void> outcome = outcomeOf(check);
    if (!outcome.ok()) {
        reportIgnored(merged, outcome.failure->message());
        return;
    }
    if (holdsInstance(browse->m_found, merged))
        return;
    browse->m_found.append(merged);
    emit browse->foundChanged();
}

void BrowseStart::onLost(ServiceBrowse *browse, const FoundService &reported)
{
    if (reported.isEmpty())
        return;
    for (qsizetype i = 0; i < browse->m_found.size(); ++i) {
        if (browse->m_found.at(i).sameInstance(reported)) {
            browse->m_found.removeAt(i);
            emit browse->foundChanged();
            return;
        }
    }
}

QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType)
{
    return startBrowse(browser, serviceType, hostInfoCheck());
}

QFuture<ServiceBrowsePtr> startBrowse(DnsSdBrowser *browser, const QString &serviceType,
                                      LocalServiceCheck check)
{
    return (new BrowseStart(browser, serviceType, std::move(check)))->future();
}
