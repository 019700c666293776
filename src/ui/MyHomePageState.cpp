// SPDX-License-Identifier: MIT

#include "MyHomePageState.h"

#include <QLabel>

MyHomePageState::MyHomePageState()
    : _urlwid(std::make_unique<QLabel>())
{
    _urlwid->setObjectName(QStringLiteral("linkSlotText"));
}

MyHomePageState::~MyHomePageState() = default;
