// SPDX-License-Identifier: MIT

#include "MyHomePageState.h"

#include <QLabel>

MyHomePageState::MyHomePageState()
    : _urlwid(emptyLinkSlot())
{
}

std::unique_ptr<QWidget> MyHomePageState::emptyLinkSlot()
{
    auto text = std::make_unique<QLabel>();
    text->setObjectName(QStringLiteral("linkSlotText"));
    return text;
}

MyHomePageState::~MyHomePageState() = default;
