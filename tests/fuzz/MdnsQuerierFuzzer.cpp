// SPDX-License-Identifier: MIT

// libFuzzer target: the querier's whole packet path, from the datagram
// handler (the packet, its sender's address and port, and the socket it came
// on) through admission, reading, the record cache, the reports and the
// browse's followed instances, with a check that passes some ports and fails
// the others. The input is a run of datagrams, each a byte of flags, two of
// length and the packet: bit 0 the query socket, bits 1-2 the sender (this
// computer's two addresses, or a host on the network), bit 3 a source port
// other than 5353, bit 4 the id of the querier's last query written in.
// Whatever the bytes: nothing crashes or loops, a packet from another host
// changes nothing, and the cache and every list keep to their bounds.

#include "common/Console.h"
#include "common/Pending.h"
#include "discovery/FollowedInstances.h"
#include "discovery/ServiceBrowse.h"
#include "discovery/mdns/MdnsDnsSdBrowser.h"
#include "discovery/mdns/MdnsRecordCache.h"

#include <QCoreApplication>
#include <QPromise>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

const QHostAddress thisComputer[2] = {QHostAddress(QStringLiteral("127.0.0.1")),
                                      QHostAddress(QStringLiteral("10.0.0.1"))};
const QHostAddress otherHost(QStringLiteral("10.0.0.2"));

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "fuzz_mdns_querier";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The console lines of ignored instances would only slow the runs.
    static const bool quiet = [] {
        Console::setSink([](Console::Stream, const QString &) {});
        return true;
    }();
    Q_UNUSED(quiet);
    return app;
}

// A port passes when it is a multiple of three: the others are services
// that are not OSCQuery's, or nothing at all.
QFuture<void> portCheck(const FoundService &instance, CheckKind)
{
    if (instance.port && *instance.port % 3 == 0) {
        QPromise<void> passed;
        passed.start();
        passed.finish();
        return passed.future();
    }
    return failedFuture<void>(Failure(QStringLiteral("not an OSCQuery service")));
}

void turnTheLoop()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

void checkBounds(const MdnsDnsSdBrowser &browser, const ServiceBrowse &browse)
{
    const MdnsDnsSdBrowser::Held held = browser.held();
    check(held.records <= MdnsRecordCache().capacity());
    check(held.reported <= MdnsDnsSdBrowser::maxInstances);
    check(held.rejected <= MdnsDnsSdBrowser::maxRejected);
    check(browse.followedCount() <= FollowedInstances::maxFollowed);
    check(browse.foundServices().size() <= browse.followedCount());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    application();
    QByteArray lastQuery;
    MdnsDnsSdBrowser::Options options;
    options.querySink = [&lastQuery](const QByteArray &query) { lastQuery = query; };
    options.thisComputer = [] { return QList<QHostAddress>{thisComputer[0], thisComputer[1]}; };
    auto browser = std::make_unique<MdnsDnsSdBrowser>(options);
    QFuture<ServiceBrowsePtr> start =
        startBrowse(browser.get(), QStringLiteral("_oscjson._tcp"), &portCheck);
    turnTheLoop();
    check(start.isFinished());
    const ServiceBrowsePtr browse = outcomeOf(start).value.value_or(nullptr);
    check(browse != nullptr);
    check(!lastQuery.isEmpty()); // the browse's first query

    for (std::size_t at = 0; at + 3 <= size;) {
        const quint8 flags = data[at];
        const std::size_t length = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        QByteArray packet(reinterpret_cast<const char *>(data + at),
                          qsizetype(std::min(length, size - at)));
        at += std::size_t(packet.size());
        if (flags & 0x10 && packet.size() >= 2 && lastQuery.size() >= 2) {
            packet[0] = lastQuery[0];
            packet[1] = lastQuery[1];
        }
        const bool fromQuerySocket = flags & 0x01;
        const int who = (flags >> 1) & 0x03;
        const QHostAddress &sender = who < 2 ? thisComputer[who] : otherHost;
        const quint16 port = flags & 0x08 ? quint16(length) : 5353;

        const MdnsDnsSdBrowser::Held before = browser->held();
        const QList<FoundService> foundBefore = browse->foundServices();
        browser->receive(packet, sender, port, fromQuerySocket);
        if (who >= 2 || port != 5353) {
            // Dropped before it is read: nothing of it is kept.
            const MdnsDnsSdBrowser::Held after = browser->held();
            check(after.records == before.records && after.reported == before.reported);
        }
        turnTheLoop();
        if (who >= 2 || port != 5353)
            check(browse->foundServices() == foundBefore);
        checkBounds(*browser, *browse);
    }
    return 0;
}
