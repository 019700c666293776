// SPDX-License-Identifier: MIT

#include "Failure.h"

Failure::Failure(QString message, Kind kind)
    : m_message(std::move(message))
    , m_kind(kind)
    , m_what(m_message.toUtf8())
{
}
