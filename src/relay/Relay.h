// SPDX-License-Identifier: MIT

#pragma once

#include "RelayCommandLine.h"
#include "RelayListeners.h"
#include "address/UsableAddresses.h"
#include "discovery/DnsSdBrowser.h"
#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsServiceResponder.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

// The headless relay: one browse for the OSCQuery service for the life of
// the process, and listeners on the chosen addresses that follow them and
// the port of its served service, or stay at the one port given. Each
// event is one line in the log.
class Relay : public QObject
{
    Q_OBJECT
public:
    using EventLog = RelayListeners::EventLog;
    // A listing of every address of every interface, taken at once.
    using AddressSource = std::function<QList<SystemAddressEntry>()>;

    Relay(DnsSdBrowser *browser, RelayOptions options, AddressSource addresses, EventLog log,
          QObject *parent = nullptr);

    // Starts the browse; the listeners follow from there.
    void start();
    // An interface gained or lost an address.
    void addressesChanged();

private:
    void logEvent(const QString &line);
    void startBrowsing();
    void onBrowseStarted(const ServiceBrowsePtr &browse);
    void onFoundChanged();
    void matchListeners();
    // With --announce: the LAN is told of the served instance where the
    // listeners serve it, and of nothing while they do not.
    void matchAnnouncement();

    DnsSdBrowser *m_browser;
    RelayOptions m_options;
    AddressSource m_addresses;
    EventLog m_log;
    ServiceBrowsePtr m_browse;
    std::unique_ptr<RelayListeners> m_listeners;
    std::unique_ptr<MdnsServiceResponder> m_responder; // with --announce only
    std::optional<FoundService> m_followed;            // the served service, as last told
    bool m_browseStarting = false;
    bool m_hadAddresses = true;
};
