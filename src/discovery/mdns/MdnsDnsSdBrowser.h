// SPDX-License-Identifier: MIT

#pragma once

#include "DnsMessage.h"
#include "MdnsRecordCache.h"
#include "MdnsTransport.h"
#include "discovery/DnsSdBrowser.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPromise>
#include <QTimer>

#include <memory>

// DNS-SD by a multicast DNS querier of our own (RFC 6762, 6763), on every
// system. The services relayed are this computer's, so its queries go to
// this computer's responders only (MdnsTransport): at a browse's start, once
// a second while a browse searches, and when asked to look again. What is
// heard, by answer or announcement, goes through one bounded record cache;
// the browses' reports follow from its changes.
class MdnsDnsSdBrowser : public DnsSdBrowser
{
    Q_OBJECT
public:
    explicit MdnsDnsSdBrowser(QObject *parent = nullptr);
    ~MdnsDnsSdBrowser() override;

    QFuture<void> browse(const QString &browseId, const QString &serviceType) override;
    QFuture<FoundService> resolve(const QString &browseId, const FoundService &instance) override;
    void setSearching(const QString &browseId, bool searching) override;
    void lookAgain(const QString &browseId) override;
    void setServed(const QString &browseId, const FoundService &instance, bool served) override;
    void browseEnded(const QString &browseId) override;

    // For tests: the gap between query rounds while searching.
    void setQueryInterval(std::chrono::milliseconds interval) { m_queryInterval = interval; }

private:
    struct Reported
    {
        DnsName instance;
        QList<quint16> ports;
    };
    struct Browse
    {
        QString serviceType; // as asked, "_oscjson._tcp"
        DnsName typeName;    // "_oscjson._tcp.local"
        bool searching = true;
        QList<Reported> reported;
        QList<DnsName> served;
    };
    struct Resolution
    {
        QString browseId;
        DnsName instance;
        qint64 deadline = 0;
        std::shared_ptr<QPromise<FoundService>> promise;
    };

    qint64 now() const { return m_clock.elapsed(); }
    void onPacket(const QByteArray &packet, const QHostAddress &sender, quint16 senderPort,
                  bool fromQuerySocket);
    bool wanted(const DnsRecord &record) const;
    void cacheChanged();
    void report(const QString &browseId, Browse &browse);
    void answerResolutions();
    std::optional<FoundService> resolved(const Browse &browse, const DnsName &instance) const;
    void queryRound();
    void queryWhenAllowed();
    int msUntilNextRound() const;
    void sendQuestions(const QList<DnsQuestion> &questions);
    void updateSchedule();
    void updateHeld();
    void armExpiry();

    MdnsTransport m_transport;
    bool m_opened = false;
    std::optional<QString> m_openError;
    MdnsRecordCache m_cache;
    QElapsedTimer m_clock;
    QHash<QString, Browse> m_browses;
    QList<Resolution> m_resolutions;
    QList<DnsName> m_heldNames;

    std::chrono::milliseconds m_queryInterval{1000};
    QTimer m_queryTimer;      // the next query round
    QTimer m_expiryTimer;     // the cache's next record to end
    QTimer m_resolutionTimer; // the next resolution to give up
    qint64 m_lastQuery = -1;
    QList<std::pair<quint16, qint64>> m_queryIds; // recent queries' ids, and when they left
};
