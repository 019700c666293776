// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QByteArrayList>
#include <QString>

#include <optional>

class QDBusMessage;

// What avahi-daemon sends us, read with care: a message of another shape is
// refused rather than guessed at.

// One ItemNew or ItemRemove signal of an org.freedesktop.Avahi.ServiceBrowser:
// the instance as seen on one interface with one protocol.
struct AvahiItem
{
    int interfaceIndex = -1;
    int protocol = -1;
    QString name;
    QString type;
    QString domain;
};

std::optional<AvahiItem> avahiItemFrom(const QDBusMessage &signal);

// The reply to org.freedesktop.Avahi.Server.ResolveService.
std::optional<FoundService> resolvedServiceFrom(const QDBusMessage &reply);

// TXT strings as Avahi hands them over: "key=value" maps key to the value
// bytes, a lone "key" maps to no value. Entries without a key are skipped and
// a repeated key keeps its first entry.
TxtRecord txtRecordFrom(const QByteArrayList &entries);
