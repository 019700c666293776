// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"
#include "MdnsRecentAskers.h"
#include "MdnsResponderRoute.h"
#include "MdnsResponderSocket.h"
#include "MdnsSendLimit.h"
#include "MdnsServedRecords.h"
#include "address/ThisComputerAddresses.h"
#include "common/Console.h"
#include "discovery/FoundService.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

// What the responder is to make known: the served instance, and where our
// listener serves it.
struct MdnsAnnouncement
{
    QString served;                // the served instance's name
    QList<QByteArray> txt;         // its TXT strings, as read
    quint16 port = 0;              // the listener's
    QList<QHostAddress> addresses; // the listener's, one record set per interface

    bool operator==(const MdnsAnnouncement &) const = default;
};

// A TXT record as strings to send again: "key=value", or "key" alone.
QList<QByteArray> txtStrings(const std::optional<TxtRecord> &txt);

// A multicast DNS responder (RFC 6762, 6763) for what our listener serves,
// to the LAN only: it never answers a query from an address of this
// computer, and what it sends reaches no socket of this computer
// (MdnsResponderRoute). Each interface the listener has an address on gets
// its own records, with that interface's addresses alone. Names are probed
// (three probes 250 ms apart, only the first asking for a unicast answer),
// then announced twice a second apart; a LAN host that claims one makes it
// take another, at most 15 times in 10 s before it waits 5 s. Answers
// follow the query: QM by multicast, QU by unicast, legacy (a source port
// other than 5353) by unicast with the query's id and question, TTLs of
// 10 s at most and no cache-flush bit. Known answers are left out, and no
// record leaves for the same place more than once a second.
class MdnsServiceResponder : public QObject
{
    Q_OBJECT
public:
    using Log = std::function<void(Console::Stream stream, const QString &line)>;
    struct Options
    {
        std::optional<MdnsResponderRoute> route; // by default the system's
        ThisComputerAddresses::Source thisComputer;
        std::function<QList<QNetworkInterface>()> interfaces;
        QByteArray hostLabel; // by default made from this computer's name
    };

    explicit MdnsServiceResponder(Log log, QObject *parent = nullptr);
    MdnsServiceResponder(Options options, Log log, QObject *parent = nullptr);
    // Says goodbye for what it announced.
    ~MdnsServiceResponder() override;

    // Starts announcing, or follows a change: the records that go get their
    // goodbye and the new ones are announced; a new served name is probed
    // first, as is any after 10 s withdrawn or a conflict. No address on a
    // usable interface: as withdraw().
    void announce(const MdnsAnnouncement &announcement);
    // Goodbye for everything, and silence.
    void withdraw();

    MdnsResponderRoute route() const { return m_route; }
    // The names claimed now: "<instance>._oscjson._tcp.local", "<host>.local".
    DnsName instanceName() const;
    DnsName hostName() const;
    // Answering queries (probing done).
    bool isAnswering() const { return m_state == State::Answering; }

    // A packet as the socket hands it over; public for the fuzzer.
    void receive(QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
                 int interfaceIndex);

    // TTLs by route: where no goodbye is multicast, short ones, so that a
    // client that missed its unicast goodbye asks again within seconds.
    static constexpr quint32 hostTtl = 120;
    static constexpr quint32 otherTtl = 4500;
    static constexpr quint32 unicastOnlyTtl = 15;
    static constexpr quint32 legacyTtl = 10;

private:
    enum class State { Off, Waiting, Probing, Answering };
    struct Published
    {
        QNetworkInterface interface;
        MdnsServedRecords records;
    };

    qint64 now() const { return m_clock.elapsed(); }
    QList<Published> build(const MdnsAnnouncement &announcement) const;
    static bool sameSets(const QList<Published> &a, const QList<Published> &b);
    void startProbing();
    void probeStep();
    void startAnswering();
    void announceRound();
    void sayGoodbye(const QList<Published> &before, const QList<Published> &after);
    void send(const DnsOutgoing &message, const Published &on);
    const Published *publishedFor(const QHostAddress &sender, int interfaceIndex) const;
    void takeResponse(const DnsMessage &message);
    void takeProbe(const DnsMessage &message);
    void answer(const DnsMessage &query, const QHostAddress &sender, quint16 senderPort,
                const Published &on);
    void conflict(bool instance);
    void logAnnounced();

    Log m_log;
    MdnsResponderRoute m_route;
    Options m_options;
    ThisComputerAddresses m_thisComputer;
    MdnsResponderSocket m_socket;
    bool m_opened = false;
    QElapsedTimer m_clock;

    std::optional<MdnsAnnouncement> m_wanted;
    QString m_served; // the served name the instance label is made from
    int m_instanceNumber = 1;
    QByteArray m_hostLabel;
    QList<Published> m_published;
    State m_state = State::Off;
    int m_probesSent = 0;
    int m_announcementsLeft = 0;
    bool m_namesOurs = false; // probed for, and no conflict since
    qint64 m_withdrawnAt = 0;
    QList<qint64> m_conflicts; // within the last 10 s
    qint64 m_lastDefence = -1000000;
    QTimer m_probeTimer;
    QTimer m_announceTimer;
    QTimer m_waitTimer;
    MdnsSendLimit m_limit;
    MdnsRecentAskers m_askers;
};
