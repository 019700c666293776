// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <functional>

// Runs one start-up registration of a system facility. A registration that
// throws costs one console line naming the facility and the error; the start
// goes on without it.
void registerFacility(const QString &facility, const std::function<void()> &registration);
