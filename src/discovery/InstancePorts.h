// SPDX-License-Identifier: MIT

#pragma once

#include <QList>

#include <optional>

// The ports one instance is announced on, oldest first. A service that
// restarts on a new port under the same name has, for a while, a record for
// each port; the one in use is the newest whose check has passed.
class InstancePorts
{
public:
    enum class Check { Unchecked, Checking, Passed, Failed };

    // The ports the instance's records name now: ports no longer named go,
    // new ones come after the known ones. Gives the new ones. From then on
    // the records alone say which ports there are.
    QList<quint16> setRecorded(const QList<quint16> &ports);
    // A port a resolution gave; added as the newest unless known, or unless
    // the records already speak for the instance. True when added.
    bool addResolved(quint16 port);

    bool contains(quint16 port) const;
    QList<quint16> ports() const;
    std::optional<Check> check(quint16 port) const;
    void setCheck(quint16 port, Check check);
    // A port in use is checked again without leaving use until it fails.
    bool rechecking(quint16 port) const;
    void setRechecking(quint16 port, bool rechecking);

    // The newest port whose check passed.
    std::optional<quint16> inUse() const;
    // Whether a port's first check is still out.
    bool anyChecking() const;
    bool anyCheckOut() const;
    // Keeps only the ports whose first check is out, and forgets the records.
    void keepCheckingOnly();
    bool isEmpty() const { return m_ports.isEmpty(); }
    // Whether the records speak for the instance; without them only
    // resolutions, whose order tells nothing of which port is newer.
    bool recorded() const { return m_recorded; }

private:
    struct Port
    {
        quint16 port = 0;
        Check check = Check::Unchecked;
        bool rechecking = false;
    };
    Port *find(quint16 port);
    const Port *find(quint16 port) const;

    QList<Port> m_ports;
    bool m_recorded = false;
};
