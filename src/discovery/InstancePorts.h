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
    // new ones come after the known ones. Gives the new ones.
    QList<quint16> setRecorded(const QList<quint16> &ports);

    bool contains(quint16 port) const;
    QList<quint16> ports() const;
    std::optional<Check> check(quint16 port) const;
    void setCheck(quint16 port, Check check);
    // A port in use is checked again without leaving use until it fails.
    bool rechecking(quint16 port) const;
    void setRechecking(quint16 port, bool rechecking);

    // The newest port whose check passed.
    std::optional<quint16> inUse() const;
    // Every port whose check passed, in use or not.
    QList<quint16> passed() const;
    // Whether a port's first check is still out.
    bool anyChecking() const;
    bool anyCheckOut() const;
    // Keeps only the ports whose first check is out.
    void keepCheckingOnly();
    bool isEmpty() const { return m_ports.isEmpty(); }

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
};
