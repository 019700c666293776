// SPDX-License-Identifier: MIT

#include "FollowedInstances.h"

#include "common/Console.h"
#include "common/Pending.h"

#include <QScopeGuard>

#include <algorithm>

namespace {
// The instance name comes from the network: quoted, and with control
// characters escaped so that it stays on its one console line.
QString quotedName(const FoundService &instance)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : instance.name.value_or(QString())) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph || c == u'"' || c == u'\\')
            quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

void reportIgnored(const FoundService &instance, const QString &why)
{
    Console::debugLine(
        QStringLiteral("Ignoring OSCJSON mDNS service %1 on port %2: %3")
            .arg(quotedName(instance),
                 instance.port ? QString::number(*instance.port) : QStringLiteral("(none)"), why));
}

FoundService atPort(FoundService record, std::optional<quint16> port)
{
    record.port = port;
    return record;
}
} // namespace

FollowedInstances::FollowedInstances(LocalServiceCheck check, ServiceChoice choice, QObject *parent)
    : QObject(parent)
    , m_check(std::move(check))
    , m_choice(std::move(choice))
{
}

bool FollowedInstances::makeRoomFor(const FoundService &newcomer)
{
    if (m_instances.size() < maxFollowed)
        return true;
    const auto giveUp = [this](auto &&which) {
        const auto victim = std::find_if(m_instances.begin(), m_instances.end(), which);
        if (victim == m_instances.end())
            return false;
        forget(victim->serial);
        return true;
    };
    const auto failed = [](const Instance &i) { return !i.listed && !i.ports.anyCheckOut(); };
    if (giveUp([&](const Instance &i) { return failed(i) && !m_choice.wants(i.record); }) ||
        giveUp(failed))
        return true;
    // The game's own is never crowded out by others still being checked.
    return m_choice.wants(newcomer) &&
           giveUp([this](const Instance &i) { return !i.listed && !m_choice.wants(i.record); });
}

void FollowedInstances::setRejected(Instance &instance, bool rejected)
{
    if (instance.rejected == rejected)
        return;
    instance.rejected = rejected;
    emit rejectionChanged(instance.record, rejected);
}

FollowedInstances::Instance *FollowedInstances::instanceNamed(const DnsName &name)
{
    const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                    [&](const Instance &i) { return i.record.dnsName == name; });
    return found == m_instances.end() ? nullptr : &*found;
}

FollowedInstances::Instance *FollowedInstances::instanceBySerial(quint64 serial)
{
    const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                    [serial](const Instance &i) { return i.serial == serial; });
    return found == m_instances.end() ? nullptr : &*found;
}

void FollowedInstances::found(const InstanceRecords &reported)
{
    if (reported.name.isEmpty())
        return;
    const auto noted = qScopeGuard([this] { notePassedPorts(); });
    Instance *instance = instanceNamed(reported.name);
    if (!instance) {
        // Nothing to follow until a service record names a port.
        if (reported.ports.isEmpty() || !makeRoomFor(reported.atPort(std::nullopt)))
            return;
        m_instances.append(
            Instance{++m_serial, reported.atPort(std::nullopt), {}, false, false, {}});
        instance = &m_instances.last();
    } else if (!instance->listed) {
        // A listed record is not refreshed by later reports, but its port
        // follows them.
        instance->record = reported.atPort(std::nullopt);
    }
    instance->ports.setRecorded(reported.ports);
    checkUnchecked(*instance);
    update(*instance);
}

void FollowedInstances::checkUnchecked(Instance &instance)
{
    // A few at a time: records that name many ports (a broken program)
    // make no more checks at once than that.
    constexpr int maxChecksOut = 4;
    const QList<quint16> ports = instance.ports.ports();
    int out = int(std::count_if(ports.begin(), ports.end(), [&](quint16 port) {
        return instance.ports.check(port) == InstancePorts::Check::Checking;
    }));
    for (auto port = ports.cbegin(); port != ports.cend() && out < maxChecksOut; ++port) {
        if (instance.ports.check(*port) == InstancePorts::Check::Unchecked) {
            startCheck(instance, *port, CheckKind::Admission);
            ++out;
        }
    }
}

void FollowedInstances::lost(const InstanceRecords &reported)
{
    const auto noted = qScopeGuard([this] { notePassedPorts(); });
    Instance *instance = instanceNamed(reported.name);
    if (!instance)
        return;
    if (instance->listed) {
        const quint64 serial = instance->serial;
        const FoundService record = instance->record;
        m_found.removeIf([&](const FoundService &listed) { return listed.sameInstance(record); });
        forget(serial);
        emit changed();
        return;
    }
    // A check that is still out may list it yet.
    instance->ports.keepCheckingOnly();
    if (instance->ports.isEmpty())
        forget(instance->serial);
}

void FollowedInstances::checkAgain(quint16 port)
{
    for (Instance &instance : m_instances) {
        if (instance.listed && instance.ports.check(port) == InstancePorts::Check::Passed &&
            !instance.ports.rechecking(port))
            startCheck(instance, port, CheckKind::Recheck);
    }
}

void FollowedInstances::drop(quint16 port)
{
    const auto noted = qScopeGuard([this] { notePassedPorts(); });
    for (qsizetype i = 0; i < m_instances.size(); ++i) {
        Instance &instance = m_instances[i];
        if (instance.listed && instance.ports.check(port) == InstancePorts::Check::Passed) {
            instance.ports.setCheck(port, InstancePorts::Check::Failed);
            update(instance);
        }
    }
}

void FollowedInstances::startCheck(Instance &instance, quint16 port, CheckKind kind)
{
    const FoundService checked = atPort(instance.record, port);
    if (kind == CheckKind::Admission)
        instance.ports.setCheck(port, InstancePorts::Check::Checking);
    else
        instance.ports.setRechecking(port, true);
    instance.checks.removeIf([](const QFuture<void> &check) { return check.isFinished(); });
    QFuture<void> check = m_check(checked, kind);
    instance.checks.append(check);
    whenFinished(check, this, [this, serial = instance.serial, checked, kind](QFuture<void> check) {
        onChecked(serial, checked, kind, check);
    });
}

void FollowedInstances::onChecked(quint64 serial, const FoundService &checked, CheckKind kind,
                                  QFuture<void> check)
{
    const Outcome<void> outcome = outcomeOf(check);
    const auto noted = qScopeGuard([this] { notePassedPorts(); });
    Instance *instance = instanceBySerial(serial);
    if (!instance)
        return; // given up, its check cancelled
    if (!outcome.ok())
        reportIgnored(checked, outcome.failure->message());
    const auto rejectWhenAllFailed = qScopeGuard([this, serial] {
        Instance *judged = instanceBySerial(serial);
        if (judged && !judged->listed && !judged->ports.anyCheckOut())
            setRejected(*judged, true);
    });
    if (!checked.port || !instance->ports.contains(*checked.port))
        return;
    const quint16 port = *checked.port;
    if (kind == CheckKind::Recheck)
        instance->ports.setRechecking(port, false);
    if (kind == CheckKind::Recheck && outcome.ok())
        return;
    instance->ports.setCheck(port, outcome.ok() ? InstancePorts::Check::Passed
                                                : InstancePorts::Check::Failed);
    checkUnchecked(*instance);
    update(*instance);
}

void FollowedInstances::update(Instance &instance)
{
    const auto listedAt = std::find_if(m_found.begin(), m_found.end(), [&](const FoundService &s) {
        return s.sameInstance(instance.record);
    });
    const std::optional<quint16> inUse = instance.ports.inUse();
    if (inUse) {
        const FoundService record = atPort(instance.record, inUse);
        if (listedAt == m_found.end()) {
            m_found.append(record);
        } else if (listedAt->port != inUse) {
            // A new port is a change of the listed instance, at its place.
            *listedAt = record;
        } else {
            return;
        }
        instance.listed = true;
        setRejected(instance, false);
        emit changed();
        return;
    }
    // While a newer port is still being checked the instance keeps its
    // place, so that a restart in progress is no loss and find.
    if (listedAt == m_found.end() || instance.ports.anyChecking())
        return;
    m_found.erase(listedAt);
    instance.listed = false;
    emit changed();
}

void FollowedInstances::forget(quint64 serial)
{
    if (Instance *instance = instanceBySerial(serial)) {
        for (QFuture<void> &check : instance->checks)
            check.cancel();
    }
    m_instances.removeIf([serial](const Instance &instance) { return instance.serial == serial; });
}

void FollowedInstances::notePassedPorts()
{
    QList<quint16> ports;
    for (const Instance &instance : std::as_const(m_instances)) {
        for (const quint16 port : instance.ports.passed()) {
            if (!ports.contains(port))
                ports.append(port);
        }
    }
    if (ports == m_passedPorts)
        return;
    m_passedPorts = std::move(ports);
    emit passedPortsChanged();
}
