// SPDX-License-Identifier: MIT

#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// One service announced through avahi-publish-service for as long as this
// lives (or until stop()).
class AvahiPublication
{
public:
    AvahiPublication(const QProcessEnvironment &environment, const QString &name,
                     const QString &type, quint16 port, const QStringList &txt = {});
    ~AvahiPublication();
    AvahiPublication(const AvahiPublication &) = delete;
    AvahiPublication &operator=(const AvahiPublication &) = delete;

    // Waits, with the event loop running, until the daemon has established
    // the service under its name; the error when it does not.
    std::optional<QString> waitEstablished(std::chrono::milliseconds timeLimit);
    // The name the daemon established it under, its own after a collision;
    // empty before.
    QString establishedName() const;
    // Withdraws the service: the announcer ends, and the daemon with it.
    void stop();

private:
    QProcess m_process;
    QByteArray m_output;
};
