// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QList>
#include <QString>

enum class BrowseStartState { Pending, Failed, Completed };

// What the detection panel shows for its browse start and found list.
struct DetectionView
{
    bool showsService = false; // the address panel goes under the text
    QString text;
};

DetectionView detectionView(BrowseStartState state, const QList<FoundService> &found);
