// SPDX-License-Identifier: MIT

#pragma once

#include "FoundService.h"

#include <QString>

#include <optional>

enum class BrowseStartState { Pending, Failed, Completed };

// What the detection panel shows for its browse start and the instance the
// browse serves.
struct DetectionView
{
    bool showsService = false; // the address panel goes under the text
    QString text;
};

DetectionView detectionView(BrowseStartState state, const std::optional<FoundService> &served);
