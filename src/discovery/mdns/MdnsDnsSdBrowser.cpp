// SPDX-License-Identifier: MIT

#include "MdnsDnsSdBrowser.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QNetworkInterface>

MdnsDnsSdBrowser::MdnsDnsSdBrowser(QObject *parent)
    : MdnsDnsSdBrowser(Options(), parent)
{
}

MdnsDnsSdBrowser::MdnsDnsSdBrowser(Options options, QObject *parent)
    : DnsSdBrowser(parent)
    , m_options(std::move(options))
    , m_thisComputer(m_options.thisComputer
                         ? m_options.thisComputer
                         : ThisComputerAddresses::Source(&QNetworkInterface::allAddresses))
    , m_admission(m_thisComputer)
    , m_reports(m_clock)
    , m_schedule(m_admission, m_clock)
{
    m_clock.start();
    m_transport.setReceiver(
        [this](QByteArrayView packet, const QHostAddress &sender, quint16 senderPort,
               bool fromQuerySocket) { receive(packet, sender, senderPort, fromQuerySocket); });
    if (m_options.querySink)
        m_schedule.setSender(m_options.querySink);
    else
        m_schedule.setSender([this](const QByteArray &query) { m_transport.sendQuery(query); });
    m_schedule.setRoundQuestions([this] { return m_reports.roundQuestions(); });
    connect(&m_reports, &MdnsCacheReports::recordsMissing, &m_schedule, &MdnsQuerySchedule::ask);
    connect(&m_reports, &MdnsCacheReports::instanceFound, this, &DnsSdBrowser::instanceFound);
    connect(&m_reports, &MdnsCacheReports::instanceLost, this, &DnsSdBrowser::instanceLost);
}

MdnsDnsSdBrowser::~MdnsDnsSdBrowser() = default;

std::optional<QString> MdnsDnsSdBrowser::open()
{
    if (m_opened)
        return std::nullopt;
    // Read in the network namespace the sockets are made in.
    m_thisComputer.start();
    if (m_options.querySink) {
        m_opened = true;
        return std::nullopt;
    }
    // No socket now: the next browse tries again.
    if (const std::optional<QString> error = m_transport.open())
        return error;
    m_opened = true;
    Console::debugLine(
        m_transport.listenError().isEmpty()
            ? QStringLiteral("Browsing DNS-SD with Portlantern's own mDNS querier: asking "
                             "this computer's responders, and hearing announcements on "
                             "UDP port 5353")
            : QStringLiteral("Browsing DNS-SD with Portlantern's own mDNS querier: asking "
                             "this computer's responders only (UDP port 5353: %1)")
                  .arg(m_transport.listenError()));
    return std::nullopt;
}

QFuture<void> MdnsDnsSdBrowser::browse(const QString &browseId, const QString &serviceType)
{
    if (const std::optional<QString> error = open())
        return failedFuture<void>(Failure(*error));
    m_reports.addBrowse(browseId, serviceType);
    QMetaObject::invokeMethod(
        this,
        [this, browseId] {
            emit browsingBegun(browseId);
            // What the cache knows already, then what this computer answers.
            m_reports.reportSoon();
            m_schedule.setSearching(m_reports.anySearching());
            m_schedule.roundSoon();
        },
        Qt::QueuedConnection);
    QPromise<void> accepted;
    accepted.start();
    accepted.finish();
    return accepted.future();
}

void MdnsDnsSdBrowser::setSearching(const QString &browseId, bool searching)
{
    MdnsBrowseReport *browse = m_reports.browse(browseId);
    if (browse && browse->setSearching(searching))
        m_schedule.setSearching(m_reports.anySearching());
}

void MdnsDnsSdBrowser::lookAgain(const QString &browseId)
{
    if (m_reports.browse(browseId))
        m_schedule.roundSoon();
}

void MdnsDnsSdBrowser::setServed(const QString &browseId, const DnsName &instance, bool served)
{
    m_reports.setServed(browseId, instance, served);
}

void MdnsDnsSdBrowser::browseEnded(const QString &browseId)
{
    m_reports.removeBrowse(browseId);
    m_schedule.setSearching(m_reports.anySearching());
}

void MdnsDnsSdBrowser::setWanted(const QString &browseId, const ServiceChoice &choice)
{
    m_reports.setWanted(browseId, choice);
}

void MdnsDnsSdBrowser::setRejected(const QString &browseId, const DnsName &instance, bool rejected)
{
    m_reports.setRejected(browseId, instance, rejected);
}

MdnsDnsSdBrowser::Held MdnsDnsSdBrowser::held() const
{
    return Held{m_reports.recordCount(), m_reports.mostFollowed(), m_reports.mostRejected()};
}

void MdnsDnsSdBrowser::receive(QByteArrayView packet, const QHostAddress &sender,
                               quint16 senderPort, bool fromQuerySocket)
{
    // Judged by its source before a byte of it is read.
    if (!m_admission.admitsSender(sender, senderPort))
        return;
    const std::optional<DnsMessage> message = parseDnsMessage(packet);
    if (message && m_admission.admitsMessage(*message, fromQuerySocket, m_clock.elapsed()))
        m_reports.hear(message->records);
}
