// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QString>

// Whether a request's query asks an OSCQuery service for its HOST_INFO: the
// query holds HOST_INFO, as the services read it.
bool asksHostInfo(const QString &query);

// The HOST_INFO text with each first-level member OSC_IP whose value is a
// string naming a loopback address (127.0.0.0/8, ::1) set to address, a
// numeric IPv4 address; every other byte stays as the service wrote it, key
// order, spacing and escapes included. Anything but a well-formed JSON
// object comes back unchanged, and so does a nested or non-string OSC_IP.
QByteArray withOscAddress(const QByteArray &hostInfo, const QByteArray &address);
