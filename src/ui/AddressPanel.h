// SPDX-License-Identifier: MIT

#pragma once

#include "AwaitedResultPanel.h"
#include "address/LocalAddress.h"

#include <functional>
#include <optional>

class InterfaceLister;

// The address chooser and the "Start Proxy" button, over a listing of the
// local interfaces that the panel starts when it is made.
class AddressPanel : public AwaitedResultPanel
{
    Q_OBJECT
public:
    struct Handlers
    {
        std::function<std::optional<LocalAddress>()> chosenAddress;
        std::function<void(const LocalAddress &)> chooseAddress;
        std::function<void()> press;
    };

    AddressPanel(InterfaceLister *interfaces, Handlers handlers, QWidget *parent = nullptr);

private:
    QWidget *draw(AwaitState state, const std::optional<QList<NetInterface>> &listing) const;
    QWidget *makeChooser(const QList<LocalAddress> &addresses) const;

    Handlers m_handlers;
};
