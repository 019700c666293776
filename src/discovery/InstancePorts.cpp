// SPDX-License-Identifier: MIT

#include "InstancePorts.h"

#include <algorithm>

InstancePorts::Port *InstancePorts::find(quint16 port)
{
    const auto found = std::find_if(m_ports.begin(), m_ports.end(),
                                    [port](const Port &known) { return known.port == port; });
    return found == m_ports.end() ? nullptr : &*found;
}

const InstancePorts::Port *InstancePorts::find(quint16 port) const
{
    return const_cast<InstancePorts *>(this)->find(port);
}

QList<quint16> InstancePorts::setRecorded(const QList<quint16> &ports)
{
    m_ports.removeIf([&ports](const Port &known) { return !ports.contains(known.port); });
    QList<quint16> added;
    for (const quint16 port : ports) {
        if (find(port))
            continue;
        m_ports.append(Port{port});
        added.append(port);
    }
    return added;
}

bool InstancePorts::contains(quint16 port) const
{
    return find(port) != nullptr;
}

QList<quint16> InstancePorts::ports() const
{
    QList<quint16> ports;
    for (const Port &port : m_ports)
        ports.append(port.port);
    return ports;
}

std::optional<InstancePorts::Check> InstancePorts::check(quint16 port) const
{
    const Port *known = find(port);
    return known ? std::optional(known->check) : std::nullopt;
}

void InstancePorts::setCheck(quint16 port, Check check)
{
    if (Port *known = find(port))
        known->check = check;
}

bool InstancePorts::rechecking(quint16 port) const
{
    const Port *known = find(port);
    return known && known->rechecking;
}

void InstancePorts::setRechecking(quint16 port, bool rechecking)
{
    if (Port *known = find(port))
        known->rechecking = rechecking;
}

std::optional<quint16> InstancePorts::inUse() const
{
    for (auto port = m_ports.crbegin(); port != m_ports.crend(); ++port) {
        if (port->check == Check::Passed)
            return port->port;
    }
    return std::nullopt;
}

QList<quint16> InstancePorts::passed() const
{
    QList<quint16> found;
    for (const Port &port : m_ports) {
        if (port.check == Check::Passed)
            found.append(port.port);
    }
    return found;
}

bool InstancePorts::anyChecking() const
{
    return std::any_of(m_ports.cbegin(), m_ports.cend(),
                       [](const Port &port) { return port.check == Check::Checking; });
}

bool InstancePorts::anyCheckOut() const
{
    return std::any_of(m_ports.cbegin(), m_ports.cend(), [](const Port &port) {
        return port.check == Check::Checking || port.rechecking;
    });
}

void InstancePorts::keepCheckingOnly()
{
    m_ports.removeIf([](const Port &port) { return port.check != Check::Checking; });
}
