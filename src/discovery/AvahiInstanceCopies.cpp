// SPDX-License-Identifier: MIT

#include "AvahiInstanceCopies.h"

// Counts an instance as present while at least one interface and protocol pair is recorded for it.
// Adding and removing report only the first and last copy, and the lookups rely on no instance
// staying in the map with an empty set.
AvahiInstanceCopies::Instance AvahiInstanceCopies::instanceOf(const AvahiItem &item)
{
    return {item.name, item.type, item.domain};
}

bool AvahiInstanceCopies::add(const AvahiItem &item)
{
    // A new instance gets an empty set here, which marks its first copy.
    std::set<Copy> &copies = m_copies[instanceOf(item)];
    const bool first = copies.empty();
    copies.insert({item.interfaceIndex, item.protocol});
    return first;
}

bool AvahiInstanceCopies::remove(const AvahiItem &item)
{
    const auto found = m_copies.find(instanceOf(item));
    // An unknown or already removed copy changes nothing.
    if (found == m_copies.end() || found->second.erase({item.interfaceIndex, item.protocol}) == 0)
        return false;
    if (!found->second.empty())
        return false;
    m_copies.erase(found);
    return true;
}

std::optional<QString> AvahiInstanceCopies::domainOf(const QString &name, const QString &type) const
{
    // With several matching domains, the first in map order wins.
    for (const auto &[instance, copies] : m_copies) {
        if (std::get<0>(instance) == name && std::get<1>(instance) == type)
            return std::get<2>(instance);
    }
    return std::nullopt;
}

bool AvahiInstanceCopies::contains(const AvahiItem &item) const
{
    return m_copies.count(instanceOf(item)) > 0;
}

QList<AvahiItem> AvahiInstanceCopies::instances() const
{
    QList<AvahiItem> items;
    for (const auto &[instance, copies] : m_copies) {
        AvahiItem item;
        std::tie(item.name, item.type, item.domain) = instance;
        items.append(item);
    }
    return items;
}
