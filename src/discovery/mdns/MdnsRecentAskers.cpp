// SPDX-License-Identifier: MIT

#include "MdnsRecentAskers.h"

void MdnsRecentAskers::answered(const QHostAddress &address, quint16 port, int interfaceIndex,
                                qint64 until)
{
    m_askers.removeIf(
        [&](const Asker &asker) { return asker.port == port && asker.address.isEqual(address); });
    m_askers.append(Asker{address, port, interfaceIndex, until});
    if (m_askers.size() > maxAskers)
        m_askers.removeFirst();
}

QList<MdnsRecentAskers::Asker> MdnsRecentAskers::current(qint64 now) const
{
    QList<Asker> current;
    for (const Asker &asker : m_askers) {
        if (asker.until > now)
            current.append(asker);
    }
    return current;
}
