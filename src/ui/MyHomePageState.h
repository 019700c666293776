// SPDX-License-Identifier: MIT

#pragma once

#include "address/LocalAddress.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

// The page's state for the life of the program: the status text, the element
// in the link slot and the chosen address. A change is made in one step and
// then asks for one layout of the page.
class MyHomePageState : public QObject
{
    Q_OBJECT
public:
    MyHomePageState();
    ~MyHomePageState() override;

    QString _etat;
    std::unique_ptr<QWidget> _urlwid;
    std::optional<LocalAddress> _address;

    void markForLayout() { emit layoutWanted(); }

    // What the link slot holds while no proxy listens: an empty text.
    static std::unique_ptr<QWidget> emptyLinkSlot();

signals:
    void layoutWanted();
};
