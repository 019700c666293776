// SPDX-License-Identifier: MIT

#include "MdnsQuerySchedule.h"

#include "MdnsPacketAdmission.h"

#include <QRandomGenerator>

#include <algorithm>

MdnsQuerySchedule::MdnsQuerySchedule(MdnsPacketAdmission &admission, const QElapsedTimer &clock,
                                     QObject *parent)
    : QObject(parent)
    , m_admission(admission)
    , m_clock(clock)
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire a little early, and the rounds are at most one a second.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &MdnsQuerySchedule::round);
}

void MdnsQuerySchedule::setSearching(bool searching)
{
    if (searching == m_searching)
        return;
    m_searching = searching;
    // Once every browse has what it wants, nothing more is asked.
    if (searching)
        roundSoon();
    else
        m_timer.stop();
}

void MdnsQuerySchedule::roundSoon()
{
    const int wait = msUntilNextRound();
    if (wait == 0)
        round();
    else if (!m_timer.isActive() || m_timer.remainingTime() > wait)
        m_timer.start(wait);
}

void MdnsQuerySchedule::round()
{
    const QList<DnsQuestion> questions =
        m_roundQuestions ? m_roundQuestions() : QList<DnsQuestion>();
    if (!questions.isEmpty())
        ask(questions);
    if (m_searching)
        m_timer.start(msUntilNextRound());
    else
        m_timer.stop();
}

void MdnsQuerySchedule::ask(const QList<DnsQuestion> &questions)
{
    // A new id each time: the answers are told from others' by it, and a
    // responder that drops repeated packets does not drop the next query.
    const quint16 id = quint16(QRandomGenerator::global()->bounded(1, 65536));
    m_admission.querySent(id, m_clock.elapsed());
    if (m_send)
        m_send(dnsQuery(id, questions));
    m_lastQuery = m_clock.elapsed();
}

int MdnsQuerySchedule::msUntilNextRound() const
{
    const qint64 since = m_lastQuery < 0 ? m_interval.count() : m_clock.elapsed() - m_lastQuery;
    return int(std::max<qint64>(0, m_interval.count() - since));
}
