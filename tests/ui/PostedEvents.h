// SPDX-License-Identifier: MIT

#pragma once

// Delivers posted events until none are left, including those posted while
// delivering: every report, completion and layout of the page travels as a
// posted event, so a test can settle the page without waiting on a clock.
void drainPostedEvents();
