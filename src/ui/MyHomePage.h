// SPDX-License-Identifier: MIT

#pragma once

#include "HomePageServices.h"
#include "address/LocalAddress.h"

#include <QString>
#include <QWidget>

#include <memory>

class DetectionPanel;
class MyHomePageState;
class QLabel;
class QVBoxLayout;

// The program's one page: the title bar, the description, the detection
// panel with the address panel inside, the status text and the link slot.
// Every layout starts one new browse for the OSCQuery service; the page is
// laid out at first show, after a choice of address and after the proxy is
// bound, and at no other time.
class MyHomePage : public QWidget
{
    Q_OBJECT
public:
    MyHomePage(const QString &title, const HomePageServices &services, QWidget *parent = nullptr);
    ~MyHomePage() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void markForLayout();
    void layOut();
    void chooseAddress(const LocalAddress &address);
    void pressStartProxy(const ServiceBrowsePtr &browse);
    QWidget *makeAddressPanel(const ServiceBrowsePtr &browse);

    QString m_title;
    HomePageServices m_services;
    DetectionPanel *m_detection = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_linkSlot = nullptr;
    QVBoxLayout *m_linkSlotLayout = nullptr;
    bool m_layoutMarked = false;
    // Made at first show and kept for the life of the page.
    std::unique_ptr<MyHomePageState> m_state;
};
