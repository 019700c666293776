// SPDX-License-Identifier: MIT

#include "MyHomePage.h"

#include "AddressPanel.h"
#include "DetectionPanel.h"
#include "MyHomePageState.h"
#include "ProxyLink.h"
#include "common/Console.h"
#include "common/Pending.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace {
const QString serviceType = QStringLiteral("_oscjson._tcp");

QLabel *makeTopBar(const QString &title)
{
    auto *bar = new QLabel(title);
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Highlight);
    bar->setForegroundRole(QPalette::HighlightedText);
    bar->setContentsMargins(16, 12, 16, 12);
    QFont font = bar->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    bar->setFont(font);
    return bar;
}
} // namespace

MyHomePage::MyHomePage(const QString &title, const HomePageServices &services, QWidget *parent)
    : QWidget(parent)
    , m_title(title)
    , m_services(services)
{
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0); // the stretches alone centre the group under the bar
    page->addWidget(makeTopBar(m_title));

    auto *group = new QVBoxLayout;
    group->setContentsMargins(16, 16, 16, 16);
    page->addStretch(1);
    page->addLayout(group);
    page->addStretch(1);

    auto *description = new QLabel(QStringLiteral(
        "This program fix OSCQuery Http port binding for VRCHAT, it intend to be used with "
        "Quillon."));
    description->setObjectName(QStringLiteral("description"));
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    group->addWidget(description);

    m_detection = new DetectionPanel(
        [this](const ServiceBrowsePtr &browse) { return makeAddressPanel(browse); });
    m_detection->setObjectName(QStringLiteral("detectionPanel"));
    group->addWidget(m_detection, 0, Qt::AlignHCenter);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("status"));
    group->addWidget(m_status, 0, Qt::AlignHCenter);

    m_linkSlot = new QWidget;
    m_linkSlot->setObjectName(QStringLiteral("linkSlot"));
    m_linkSlotLayout = new QVBoxLayout(m_linkSlot);
    m_linkSlotLayout->setContentsMargins(0, 0, 0, 0);
    group->addWidget(m_linkSlot, 0, Qt::AlignHCenter);
}

MyHomePage::~MyHomePage() = default;

void MyHomePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_state)
        return;
    m_state = std::make_unique<MyHomePageState>();
    connect(m_state.get(), &MyHomePageState::layoutWanted, this, &MyHomePage::markForLayout);
    layOut();
}

// However many changes come before the next frame, they make one layout.
void MyHomePage::markForLayout()
{
    if (m_layoutMarked)
        return;
    m_layoutMarked = true;
    QMetaObject::invokeMethod(this, &MyHomePage::layOut, Qt::QueuedConnection);
}

void MyHomePage::layOut()
{
    m_layoutMarked = false;
    m_status->setText(m_state->_etat);
    QWidget *link = m_state->_urlwid.get();
    if (link && link->parentWidget() != m_linkSlot) {
        m_linkSlotLayout->addWidget(link, 0, Qt::AlignHCenter);
        link->show();
    }

    // A browse is never stopped: it runs on for whoever still reads it.
    m_detection->showStart(
        m_services.browser
            ? startBrowse(m_services.browser, serviceType,
                          m_services.checkService ? m_services.checkService : hostInfoCheck())
            : failedFuture<ServiceBrowsePtr>(
                  Failure(QStringLiteral("no DNS-SD browser available"))));
}

void MyHomePage::chooseAddress(const LocalAddress &address)
{
    m_state->_address = address;
    markForLayout();
}

void MyHomePage::pressStartProxy(const ServiceBrowsePtr &browse)
{
    if (!m_services.startProxy) {
        Console::unawaitedFailure(QStringLiteral("Cannot start the proxy: it is not available"));
        return;
    }
    const std::optional<QString> address =
        m_state->_address ? std::optional<QString>(m_state->_address->numericText) : std::nullopt;
    // The listener may outlive the page; then its bind reports to nobody.
    QPointer<MyHomePageState> state = m_state.get();
    UrlOpener *opener = m_services.urlOpener;
    // The link of this press's listener, while the page shows it: a close
    // speaks for that link only, not for one that a later press put there.
    auto link = std::make_shared<QPointer<QWidget>>();
    m_services.startProxy(
        address, browse,
        [state, opener, link](const QString &boundAddress, quint16 port) {
            if (state)
                *link = onBound(*state, boundAddress, port, opener);
        },
        [state, link](const QString &why) {
            if (state)
                onClosed(*state, *link, why);
        });
}

QWidget *MyHomePage::makeAddressPanel(const ServiceBrowsePtr &browse)
{
    AddressPanel::Handlers handlers;
    handlers.chosenAddress = [this] { return m_state->_address; };
    handlers.chooseAddress = [this](const LocalAddress &address) { chooseAddress(address); };
    handlers.press = [this, browse] { pressStartProxy(browse); };
    return new AddressPanel(m_services.interfaces, std::move(handlers));
}
