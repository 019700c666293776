// SPDX-License-Identifier: MIT

#include "FoundServicePrinting.h"

#include <QStringList>
#include <QtGlobal>

// Turns found services into text for test failures and list comparisons. In toString a field with
// no value prints as - and an empty one as "", so the two stay apart. Its result comes from
// qstrdup, so the caller owns it and frees it with delete[].
char *toString(const FoundService &service)
{
    const auto text = [](const std::optional<QString> &value) {
        return value ? QLatin1Char('"') + *value + QLatin1Char('"') : QStringLiteral("-");
    };
    QString txt = QStringLiteral("-");
    if (service.txt) {
        QStringList entries;
        // A key without a value prints bare, so a and a= remain different entries.
        for (auto it = service.txt->cbegin(); it != service.txt->cend(); ++it)
            entries << it.key() + (it.value() ? QLatin1Char('=') + QString::fromUtf8(*it.value())
                                              : QString());
        txt = QLatin1Char('{') + entries.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    const QString line =
        QStringLiteral("name=%1 type=%2 host=%3 port=%4 txt=%5")
            .arg(text(service.name), text(service.type), text(service.host),
                 service.port ? QString::number(*service.port) : QStringLiteral("-"), txt);
    return qstrdup(line.toUtf8().constData());
}

QStringList describedAtPorts(const QList<FoundService> &services)
{
    QStringList lines;
    for (const FoundService &s : services)
        lines << s.name.value_or(QString()) + QLatin1Char(':') +
                     (s.port ? QString::number(*s.port) : QStringLiteral("-"));
    return lines;
}

// Builds the expected side for describedAtPorts: at("a", 80) gives a:80.
QString at(const QString &name, quint16 port)
{
    return name + QLatin1Char(':') + QString::number(port);
}
