// SPDX-License-Identifier: MIT

#include "proxy/HostInfoCheck.h"

#include "common/Pending.h"
#include "proxy/upstream/UpstreamFetch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPromise>
#include <QTimer>

#include <algorithm>

namespace {

QString loopbackAt(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

bool isJsonObject(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

// One check: tries until the service answers with a JSON object or no
// further try fits in the time, then delivers and deletes itself.
class HostInfoCheck : public QObject
{
public:
    HostInfoCheck(quint16 port, const HostInfoCheckOptions &options)
        : QObject(QCoreApplication::instance())
        , m_port(port)
        , m_options(options)
        , m_retryDelay(options.firstRetryDelay)
    {
        m_promise.start();
        m_sinceFirstTry.start();
        tryOnce();
    }

    QFuture<void> future() { return m_promise.future(); }

private:
    void tryOnce()
    {
        FetchOptions fetch;
        fetch.timeout = m_options.tryTimeout;
        whenFinished(
            fetchUpstream(m_port, QStringLiteral("/"), QStringLiteral("HOST_INFO"), fetch), this,
            [this](QFuture<QString> answer) {
                const Outcome<QString> outcome = outcomeOf(answer);
                if (outcome.ok() && isJsonObject(*outcome.value)) {
                    m_promise.finish();
                    deleteLater();
                    return;
                }
                retryOrFail(outcome.ok()
                                ? loopbackAt(m_port) + QStringLiteral(" is not an OSCQuery service")
                                : QStringLiteral("nothing answers on ") + loopbackAt(m_port));
            });
    }

    void retryOrFail(const QString &reason)
    {
        const std::chrono::milliseconds nextTry{m_sinceFirstTry.elapsed() + m_retryDelay.count()};
        if (nextTry > m_options.retryWithin) {
            failPromise(m_promise, Failure(reason));
            deleteLater();
            return;
        }
        QTimer::singleShot(m_retryDelay, this, [this] { tryOnce(); });
        m_retryDelay = std::min(m_retryDelay * 2, m_options.maxRetryDelay);
    }

    const quint16 m_port;
    const HostInfoCheckOptions m_options;
    std::chrono::milliseconds m_retryDelay;
    QElapsedTimer m_sinceFirstTry;
    QPromise<void> m_promise;
};

} // namespace

QFuture<void> checkHostInfo(quint16 port, const HostInfoCheckOptions &options)
{
    return (new HostInfoCheck(port, options))->future();
}

LocalServiceCheck hostInfoCheck(const HostInfoCheckOptions &options)
{
    return [options](const FoundService &instance, CheckKind kind) {
        if (!instance.port)
            return failedFuture<void>(Failure(QStringLiteral("no port was resolved")));
        if (kind == CheckKind::Admission)
            return checkHostInfo(*instance.port, options);
        HostInfoCheckOptions once = options;
        once.tryTimeout = options.recheckTimeout;
        once.retryWithin = std::chrono::milliseconds::zero();
        return checkHostInfo(*instance.port, once);
    };
}
