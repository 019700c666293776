// SPDX-License-Identifier: MIT

#include "proxy/RelayingListener.h"

#include "proxy/ForwardRequest.h"
#include "proxy/server/ProxyListener.h"

#include <QPointer>

ProxyListener *relayingListener(ServiceBrowsePtr browse, const ProxyOptions &options,
                                QObject *parent)
{
    // The handler is the listener's own, and goes with it; it reaches the
    // listener through a pointer set once the listener exists.
    auto self = std::make_shared<QPointer<ProxyListener>>();
    auto *listener = new ProxyListener(
        [self, browse = std::move(browse), options](
            const RequestTarget &request, const ConnectionSide &connection, AnswerDone answered) {
            Forwarded forwarded =
                forwardRequest(request, connection, *browse, options, std::move(answered));
            if (forwarded.closeListener && *self)
                (*self)->close(*forwarded.closeListener);
            return std::move(forwarded.fetch);
        },
        options, parent);
    *self = listener;
    return listener;
}
