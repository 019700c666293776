// SPDX-License-Identifier: MIT

#include "proxy/HostInfoCheck.h"

#include "common/Pending.h"
#include "proxy/upstream/UpstreamFetch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPromise>
#include <QTimer>

#include <algorithm>

namespace {

// A HOST_INFO is small; anything much larger is no OSCQuery service's.
constexpr qsizetype maxHostInfoBytes = 64 * 1024;

QString loopbackAt(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// An OSCQuery HOST_INFO: a JSON object that names its service.
bool isHostInfo(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError && document.isObject() &&
           document.object().value(QLatin1String("NAME")).isString();
}

// One check: tries until the service answers 200 with a HOST_INFO or no
// further try fits in the time, then delivers and deletes itself. A check
// whose future is cancelled ends at once, its fetch closed.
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
        m_cancel.setFuture(m_promise.future());
        connect(&m_cancel, &QFutureWatcher<void>::canceled, this, [this] { end(); });
        tryOnce();
    }

    QFuture<void> future() { return m_promise.future(); }

private:
    void tryOnce()
    {
        FetchOptions fetch;
        fetch.timeout = m_options.tryTimeout;
        fetch.maxBodyBytes = maxHostInfoBytes;
        fetch.onlyStatus = 200;
        m_fetch =
            fetchUpstreamUtf8(m_port, QStringLiteral("/"), QStringLiteral("HOST_INFO"), fetch,
                              [this](Outcome<QByteArray> answer) { onAnswer(std::move(answer)); });
    }

    void onAnswer(Outcome<QByteArray> answer)
    {
        if (answer.ok() && isHostInfo(*answer.value)) {
            m_promise.finish();
            end();
            return;
        }
        if (answer.ok())
            retryOrFail(loopbackAt(m_port) + QStringLiteral(" is not an OSCQuery service"));
        else if (answer.failure->kind() == Failure::Kind::OtherStatus)
            retryOrFail(loopbackAt(m_port) + QStringLiteral(" is not an OSCQuery service (") +
                        answer.failure->message().section(QLatin1String(" ("), 0, 0) +
                        QLatin1Char(')'));
        else
            retryOrFail(QStringLiteral("nothing answers on ") + loopbackAt(m_port));
    }

    void retryOrFail(const QString &reason)
    {
        const std::chrono::milliseconds nextTry{m_sinceFirstTry.elapsed() + m_retryDelay.count()};
        if (nextTry > m_options.retryWithin) {
            failPromise(m_promise, Failure(reason));
            end();
            return;
        }
        QTimer::singleShot(m_retryDelay, this, [this] { tryOnce(); });
        m_retryDelay = std::min(m_retryDelay * 2, m_options.maxRetryDelay);
    }

    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_fetch.abort();
        if (!m_promise.future().isFinished())
            m_promise.finish();
        m_cancel.disconnect(this);
        deleteLater();
    }

    const quint16 m_port;
    const HostInfoCheckOptions m_options;
    std::chrono::milliseconds m_retryDelay;
    QElapsedTimer m_sinceFirstTry;
    QPromise<void> m_promise;
    QFutureWatcher<void> m_cancel;
    PendingFetch m_fetch;
    bool m_ended = false;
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
