// SPDX-License-Identifier: MIT

#include "DetectionView.h"

DetectionView detectionView(BrowseStartState state, const QList<FoundService> &found)
{
    if (state != BrowseStartState::Completed || found.isEmpty())
        return {false, QStringLiteral("no OSCJSON mDNS service detected")};
    const FoundService &first = found.first();
    // A found record always carries a name (from the report) and a port (from
    // the resolution); should either be missing, it is shown as empty.
    const QString port = first.port ? QString::number(*first.port) : QString();
    return {true, QStringLiteral("OSCJSON mDNS detected: ") + first.name.value_or(QString()) +
                      QStringLiteral(" on port ") + port};
}
