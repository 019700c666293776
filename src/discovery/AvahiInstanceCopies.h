// SPDX-License-Identifier: MIT

#pragma once

#include "AvahiMessages.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

// Avahi reports an instance once for every interface and protocol it is seen
// on. This keeps those copies per instance (name, type, domain), so that the
// instance counts as gone only when its last copy is removed.
class AvahiInstanceCopies
{
public:
    // True when this is the first copy of the instance.
    bool add(const AvahiItem &item);
    // True when this removed the instance's last copy.
    bool remove(const AvahiItem &item);
    // A domain the instance is present in, for resolving it.
    std::optional<QString> domainOf(const QString &name, const QString &type) const;
    bool contains(const AvahiItem &item) const;
    // One item per instance (name, type, domain), its copies left out.
    QList<AvahiItem> instances() const;

private:
    using Instance = std::tuple<QString, QString, QString>; // name, type, domain
    using Copy = std::pair<int, int>;                       // interface, protocol
    static Instance instanceOf(const AvahiItem &item);

    std::map<Instance, std::set<Copy>> m_copies;
};
