// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"
#include "MdnsPacketAdmission.h"
#include "MdnsRecordCache.h"
#include "MdnsTransport.h"
#include "address/ThisComputerAddresses.h"
#include "discovery/DnsSdBrowser.h"
#include "discovery/ServiceChoice.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <functional>
#include <memory>

// DNS-SD by a multicast DNS querier of our own (RFC 6762, 6763), on every
// system. The services relayed are this computer's, so its queries go to
// this computer's responders only (MdnsTransport): at a browse's start, once
// a second while a browse searches, and when asked to look again. What is
// heard, by answer or announcement, from this computer alone
// (MdnsPacketAdmission), goes through one bounded record cache; the
// browses' reports follow from its changes, once a turn of the loop.
class MdnsDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    // Where the querier's queries go and whose addresses are this
    // computer's; by default its sockets and the system's addresses. A
    // querier given a query sink opens no socket (tests and the fuzzer).
    struct Options
    {
        std::function<void(const QByteArray &query)> querySink;
        ThisComputerAddresses::Source thisComputer;
    };

    explicit MdnsDnsSdBrowser(QObject *parent = nullptr);
    explicit MdnsDnsSdBrowser(Options options, QObject *parent = nullptr);
    ~MdnsDnsSdBrowser() override;

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    void setSearching(const QString &browseId, bool searching) override;
    void lookAgain(const QString &browseId) override;
    void setServed(const QString &browseId, const DnsName &instance, bool served) override;
    void browseEnded(const QString &browseId) override;
    void setWanted(const QString &browseId, const ServiceChoice &choice) override;
    void setRejected(const QString &browseId, const DnsName &instance, bool rejected) override;

    // A packet as the transport hands it over: from sender's port, on the
    // query socket or on 5353. Public for the fuzzer, which enters here.
    void receive(QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
                 bool fromQuerySocket);

    // What the querier holds, for the tests' and the fuzzer's bounds.
    struct Held
    {
        qsizetype records = 0;
        qsizetype reported = 0; // the most one browse reports
        qsizetype rejected = 0; // the most one browse marks
    };
    Held held() const;
    static constexpr qsizetype maxInstances = 32;
    static constexpr qsizetype maxRejected = 64;

    // For tests: the gap between query rounds while searching.
    void setQueryInterval(std::chrono::milliseconds interval) { m_queryInterval = interval; }

private:
    struct Reported
    {
        DnsName instance;
        std::optional<InstanceRecords> records; // reported found with these
        bool asked = false;                     // its service records were asked for
    };
    struct Browse
    {
        QString serviceType; // as asked, "_oscjson._tcp"
        DnsName typeName;    // "_oscjson._tcp.local"
        bool searching = true;
        QList<Reported> reported;
        QList<DnsName> served;
        ServiceChoice choice;
        QList<DnsName> rejected; // instances whose check failed, oldest first
    };

    qint64 now() const { return m_clock.elapsed(); }
    bool wanted(const DnsRecord &record) const;
    // How long the cache keeps an instance's records when full (higher: longer).
    int keepRank(const DnsName &instance) const;
    void reportSoon();
    void cacheChanged();
    void report(const QString &browseId, Browse &browse);
    std::optional<InstanceRecords> recordsOf(const Browse &browse, const DnsName &instance) const;
    void queryRound();
    void queryWhenAllowed();
    int msUntilNextRound() const;
    void sendQuestions(const QList<DnsQuestion> &questions);
    void updateSchedule();
    void updateHeld();
    void armExpiry();

    Options m_options;
    ThisComputerAddresses m_thisComputer;
    MdnsPacketAdmission m_admission;
    MdnsTransport m_transport;
    bool m_opened = false;
    std::optional<QString> m_openError;
    MdnsRecordCache m_cache;
    QElapsedTimer m_clock;
    QHash<QString, Browse> m_browses;
    QList<DnsName> m_heldNames;

    std::chrono::milliseconds m_queryInterval{1000};
    QTimer m_queryTimer;  // the next query round
    QTimer m_expiryTimer; // the cache's next record to end
    QTimer m_reportTimer; // the reports of what this turn's packets changed
    qint64 m_lastQuery = -1;
};
