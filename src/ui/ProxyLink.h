// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

class MyHomePageState;
class QWidget;
class UrlOpener;

// The URL of a listener: "http://", the address (an IPv6 one in brackets),
// ":" and the port, which is always written.
QString proxyUrl(const QString &address, quint16 port);

// Shows the bound proxy: the status text and, in the link slot, the
// listener's URL as a link with "Copy link" and a QR code, then lays the
// page out again. Returns the element put into the link slot.
QWidget *onBound(MyHomePageState &state, const QString &address, quint16 port, UrlOpener *opener);

// Shows that the listener whose link is `link` stopped, and why, and takes
// its link away. Nothing changes when the page shows another link by now.
void onClosed(MyHomePageState &state, const QWidget *link, const QString &why);

// Opens url. The opener's outcome is not awaited; failures go to the
// console, also when the link has gone meanwhile.
void openProxyLink(const QString &url, UrlOpener *opener);
