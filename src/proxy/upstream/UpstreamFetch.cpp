// SPDX-License-Identifier: MIT

#include "proxy/upstream/UpstreamFetch.h"

#include "proxy/upstream/UpstreamExchange.h"
#include "proxy/upstream/UpstreamRequest.h"

#include <QStringDecoder>

#include <memory>

PendingFetch fetchUpstreamUtf8(quint16 port, const QString &path, const QString &query,
                               const FetchOptions &options, FetchDone done)
{
    return UpstreamExchange::start(firstRequest(port, path, query), options, std::move(done));
}

QFuture<QString> fetchUpstream(quint16 port, const QString &path, const QString &query,
                               const FetchOptions &options)
{
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    // The future is the caller's handle: the fetch runs until it delivers.
    fetchUpstreamUtf8(port, path, query, options, [promise](Outcome<QByteArray> text) {
        if (text.ok()) {
            // The bytes are checked UTF-8 already; a U+FEFF left at the start
            // is text and stays.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            promise->addResult(QString(utf8(*text.value)));
            promise->finish();
        } else {
            failPromise(*promise, *text.failure);
        }
    }).release();
    return promise->future();
}
