// SPDX-License-Identifier: MIT

#pragma once

#include <QHostAddress>
#include <QList>

// The hosts answered by unicast lately, each until the records it was given
// have run out, so that a goodbye can reach them where none is multicast.
// The most recent few only: a host that asks from many addresses pushes
// out its own, and costs nothing more.
class MdnsRecentAskers
{
public:
    static constexpr qsizetype maxAskers = 32;

    struct Asker
    {
        QHostAddress address;
        quint16 port = 0;
        int interfaceIndex = 0;
        qint64 until = 0;
    };

    // Answered now, with records that last until until.
    void answered(const QHostAddress &address, quint16 port, int interfaceIndex, qint64 until);
    // Those whose records still last at now.
    QList<Asker> current(qint64 now) const;
    void clear() { m_askers.clear(); }
    qsizetype size() const { return m_askers.size(); }

private:
    QList<Asker> m_askers; // oldest first
};
