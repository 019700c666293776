// SPDX-License-Identifier: MIT

#pragma once

// Pending results are QFutures fulfilled by a QPromise on the one event loop.
// A failure is a stored Failure exception. These helpers keep the handling of
// both cases in one place.

#include "Failure.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <memory>
#include <optional>
#include <utility>

template <typename T>
struct Outcome
{
    std::optional<T> value;
    std::optional<Failure> failure;
    bool ok() const { return value.has_value(); }
};

template <>
struct Outcome<void>
{
    bool succeeded = false;
    std::optional<Failure> failure;
    bool ok() const { return succeeded; }
};

template <typename T>
Outcome<T> successfulOutcome(T value)
{
    Outcome<T> outcome;
    outcome.value = std::move(value);
    return outcome;
}

template <typename T>
Outcome<T> failedOutcome(const QString &message)
{
    Outcome<T> outcome;
    outcome.failure = Failure(message);
    return outcome;
}

// Reads a finished future: its value, or the failure it carries.
template <typename T>
Outcome<T> outcomeOf(QFuture<T> future)
{
    Outcome<T> outcome;
    try {
        future.waitForFinished(); // returns at once for a finished future; rethrows its failure
        if constexpr (std::is_void_v<T>) {
            if (!future.isCanceled())
                outcome.succeeded = true;
            else
                outcome.failure = Failure(QStringLiteral("operation cancelled"));
        } else {
            if (future.resultCount() > 0)
                outcome.value = future.result();
            else
                outcome.failure = Failure(QStringLiteral("operation cancelled"));
        }
    } catch (const Failure &failure) {
        outcome.failure = failure;
    } catch (const std::exception &e) {
        outcome.failure = Failure(QString::fromUtf8(e.what()));
    }
    return outcome;
}

// Calls callback(future) from the event loop once the future has finished,
// also when it had finished already. Nothing is called once context is gone.
template <typename T, typename Callback>
void whenFinished(QFuture<T> future, QObject *context, Callback &&callback)
{
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, callback = std::forward<Callback>(callback)]() mutable {
                         watcher->deleteLater();
                         callback(watcher->future());
                     });
    watcher->setFuture(future);
}

template <typename T>
void failPromise(QPromise<T> &promise, const Failure &failure)
{
    promise.setException(std::make_exception_ptr(failure));
    promise.finish();
}

template <typename T>
QFuture<T> failedFuture(const Failure &failure)
{
    QPromise<T> promise;
    promise.start();
    failPromise(promise, failure);
    return promise.future();
}

template <typename T>
QFuture<T> readyFuture(T value)
{
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}
