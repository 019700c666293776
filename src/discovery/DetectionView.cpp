// SPDX-License-Identifier: MIT

#include "DetectionView.h"

DetectionView detectionView(BrowseStartState state, const std::optional<FoundService> &served)
{
    if (state != BrowseStartState::Completed || !served)
        return {false, QStringLiteral("no OSCJSON mDNS service detected")};
    const FoundService &first = *served;
    // A found record always carries a name (from the report) and a port (from
    // the resolution); should either be missing, it is shown as empty.
    const QString port = first.port ? QString::number(*first.port) : QString();
    return {true, QStringLiteral("OSCJSON mDNS detected: ") + first.name.value_or(QString()) +
                      QStringLiteral(" on port ") + port};
}
