// SPDX-License-Identifier: MIT

#pragma once

#include "MdnsBrowseReport.h"
#include "MdnsCacheReports.h"
#include "MdnsPacketAdmission.h"
#include "MdnsQuerySchedule.h"
#include "MdnsTransport.h"
#include "address/ThisComputerAddresses.h"
#include "discovery/DnsSdBrowser.h"

#include <QElapsedTimer>

#include <functional>
#include <optional>

// DNS-SD by a multicast DNS querier of our own (RFC 6762, 6763), on every
// system, in four parts by job. A packet enters at receive(), from the
// transport's two sockets (MdnsTransport); it is judged by its sender and
// read (MdnsPacketAdmission), and its records go into the cache, whose
// changes become each browse's reports (MdnsCacheReports). The queries go
// to this computer's responders only, when the schedule says
// (MdnsQuerySchedule).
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
    // query socket or on 5353. Public for the tests and the fuzzer, which
    // enter here.
    void receive(QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
                 bool fromQuerySocket);

    // What the querier holds, for the tests' and the fuzzer's bounds.
    struct Held
    {
        qsizetype records = 0;
        qsizetype reported = 0; // the most one browse follows
        qsizetype rejected = 0; // the most one browse marks
    };
    Held held() const;
    static constexpr qsizetype maxInstances = MdnsBrowseReport::maxInstances;
    static constexpr qsizetype maxRejected = MdnsBrowseReport::maxRejected;

    // For tests: the gap between query rounds while searching.
    void setQueryInterval(std::chrono::milliseconds interval) { m_schedule.setInterval(interval); }

private:
    // Opens the sockets at the first browse; the reason when it cannot.
    std::optional<QString> open();

    Options m_options;
    QElapsedTimer m_clock;
    ThisComputerAddresses m_thisComputer;
    MdnsPacketAdmission m_admission;
    MdnsTransport m_transport;
    MdnsCacheReports m_reports;
    MdnsQuerySchedule m_schedule;
    bool m_opened = false;
};
