// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QList>
#include <QString>

#include <optional>

// Which of the instances present the program serves. Other programs on the
// same computer announce OSCQuery services too (OSC apps, tracking
// bridges), so the first found is not always the game's: the game's own
// comes first, or the one instance named outright.
struct ServiceChoice
{
    // Only the instance of exactly this name; none while it is absent.
    std::optional<QString> name;

    // The served instance among those listed, in their order.
    std::optional<FoundService> pick(const QList<FoundService> &listed) const;
    // Whether the instance is the kind looked for: once it is listed, the
    // search is over.
    bool wants(const FoundService &instance) const;
};

// The instance names of the game's own service begin so.
inline const QString gameInstancePrefix = QStringLiteral("VRChat-Client-");
