// SPDX-License-Identifier: MIT

#pragma once

#include "discovery/FoundService.h"

// Lets QCOMPARE show a FoundService field by field when a comparison fails.
char *toString(const FoundService &service);
