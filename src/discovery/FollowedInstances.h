// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"
#include "InstancePorts.h"
#include "InstanceRecords.h"
#include "LocalServiceCheck.h"
#include "ServiceChoice.h"

#include <QFuture>
#include <QList>
#include <QObject>

// The instances one browse follows, and from them its found list. An
// instance is listed once a port its records name passes the local check;
// it is listed at the newest port that passed, and stays at its place in
// the list when that port changes. A port whose record goes, or whose
// check fails, is dropped; the instance goes when no port is left to it.
// Bounded: it follows maxFollowed instances at most, and when full a new
// one takes the place of one whose checks failed, the wanted ones (choice)
// kept longest; a wanted newcomer may also take the place of another whose
// check is still out, which is then cancelled.
class FollowedInstances : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype maxFollowed = 32;

    explicit FollowedInstances(LocalServiceCheck check, ServiceChoice choice = {},
                               QObject *parent = nullptr);

    const QList<FoundService> &found() const { return m_found; }
    // Every port whose check passed, in use or not. A game restarted under
    // its name may leave a record of each port it had (its responder never
    // flushes them); a port left behind is watched until it is seen to go,
    // or the instance would fall back to it when the newest goes.
    const QList<quint16> &passedPorts() const { return m_passedPorts; }
    // How many instances are followed: for the tests' bounds.
    qsizetype followedCount() const { return m_instances.size(); }

    // The browser reported the instance present with these records, or
    // its records changed.
    void found(const InstanceRecords &reported);
    // The browser reported the instance lost.
    void lost(const InstanceRecords &reported);
    // Every listed instance that uses port has it checked again at once, and
    // drops it if that check fails.
    void checkAgain(quint16 port);
    // Every listed instance that uses port drops it at once, as a failed
    // check does.
    void drop(quint16 port);

signals:
    void changed();
    void passedPortsChanged();
    // The instance's every check failed (rejected), or it is listed again.
    void rejectionChanged(const FoundService &instance, bool rejected);

private:
    struct Instance
    {
        quint64 serial = 0;
        FoundService record; // as listed, without its port
        InstancePorts ports;
        bool listed = false;
        bool rejected = false;
        QList<QFuture<void>> checks; // cancelled when the instance is forgotten
    };

    Instance *instanceNamed(const DnsName &name);
    // Makes room for one more instance; false when none can be given up.
    bool makeRoomFor(const FoundService &newcomer);
    void setRejected(Instance &instance, bool rejected);
    Instance *instanceBySerial(quint64 serial);
    void checkUnchecked(Instance &instance);
    void startCheck(Instance &instance, quint16 port, CheckKind kind);
    void onChecked(quint64 serial, const FoundService &checked, CheckKind kind,
                   QFuture<void> check);
    // Lists, moves or drops the instance by what its ports say now.
    void update(Instance &instance);
    void forget(quint64 serial);
    void notePassedPorts();

    LocalServiceCheck m_check;
    ServiceChoice m_choice;
    QList<FoundService> m_found;
    QList<quint16> m_passedPorts;
    QList<Instance> m_instances;
    quint64 m_serial = 0;
};
