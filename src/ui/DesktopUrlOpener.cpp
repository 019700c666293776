// SPDX-License-Identifier: MIT

#include "DesktopUrlOpener.h"

#include "common/Pending.h"

#include <QDesktopServices>
#include <QUrl>

QFuture<void> DesktopUrlOpener::openUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return failedFuture<void>(Failure(QStringLiteral("not a valid web address: ") + text));
    // Only web pages go to the system: other schemes could start any handler
    // the desktop has for them.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return failedFuture<void>(Failure(QStringLiteral("not a web address: ") + text));
    if (!QDesktopServices::openUrl(url))
        return failedFuture<void>(Failure(QStringLiteral("the system found no way to open it")));

    QPromise<void> opened;
    opened.start();
    opened.finish();
    return opened.future();
}
