// SPDX-License-Identifier: MIT

#include "AddressChooser.h"

#include <QWheelEvent>

void AddressChooser::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}
