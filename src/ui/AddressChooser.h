// SPDX-License-Identifier: MIT

#pragma once

#include <QComboBox>

// The address drop-down. A choice lays the whole page out again, so a wheel
// turn over the closed list must not make one by accident: the wheel scrolls
// the window instead. Choosing from the list and with the keyboard stay.
class AddressChooser : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent *event) override;
};
