// SPDX-License-Identifier: MIT

#include "SystemDnsSdBrowser.h"

#include "mdns/MdnsDnsSdBrowser.h"

#include <QCoreApplication>
#include <QPointer>

// The same querier on every system: the services relayed are this
// computer's, which answer it whatever responder the system runs, or none.
DnsSdBrowser *systemDnsSdBrowser()
{
    static QPointer<DnsSdBrowser> browser;
    if (!browser)
        browser = new MdnsDnsSdBrowser(QCoreApplication::instance());
    return browser;
}
