// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class MdnsPacketAdmission;

// When the querier asks, and under which id. A round asks for the browsed
// types' instances: at a browse's start, once a second while a browse
// searches, and when something says to look again, never more than one a
// second. Questions for an instance's missing records go at once. Every
// query has a new id, handed to the admission, which then takes the
// answers to it. Wakes the loop only for a round that is due: once a second
// while searching, never while every browse has what it wants.
class MdnsQuerySchedule : public QObject
{
    Q_OBJECT
public:
    using Sender = std::function<void(const QByteArray &query)>;
    using RoundQuestions = std::function<QList<DnsQuestion>()>;

    MdnsQuerySchedule(MdnsPacketAdmission &admission, const QElapsedTimer &clock,
                      QObject *parent = nullptr);

    void setSender(Sender sender) { m_send = std::move(sender); }
    // What a round asks, read when it goes.
    void setRoundQuestions(RoundQuestions questions) { m_roundQuestions = std::move(questions); }
    // Whether any browse lacks what it wants: the rounds go on while so.
    void setSearching(bool searching);
    // A round now, or as soon as the last query is a second old; called off
    // when no browse searches any more.
    void roundSoon();
    // These questions at once.
    void ask(const QList<DnsQuestion> &questions);
    // For tests: the gap between rounds.
    void setInterval(std::chrono::milliseconds interval) { m_interval = interval; }

private:
    void round();
    int msUntilNextRound() const;

    MdnsPacketAdmission &m_admission;
    const QElapsedTimer &m_clock;
    Sender m_send;
    RoundQuestions m_roundQuestions;
    std::chrono::milliseconds m_interval{1000};
    QTimer m_timer; // the next round
    bool m_searching = false;
    qint64 m_lastQuery = -1;
};
