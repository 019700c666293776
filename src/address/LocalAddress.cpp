// SPDX-License-Identifier: MIT

#include "LocalAddress.h"

QString LocalAddress::chooserLabel() const
{
    return hostName.value_or(numericText) + QLatin1Char(' ') + numericText;
}
