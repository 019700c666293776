// SPDX-License-Identifier: MIT

#include "AddressPanel.h"

#include "AddressChooser.h"
#include "address/InterfaceLister.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AddressPanel::AddressPanel(InterfaceLister *interfaces, Handlers handlers, QWidget *parent)
    : AwaitedResultPanel(parent)
    , m_handlers(std::move(handlers))
{
    QFuture<QList<NetInterface>> listing =
        interfaces ? interfaces->listLocalInterfaces()
                   : failedFuture<QList<NetInterface>>(
                         Failure(QStringLiteral("no interface listing available")));
    await<QList<NetInterface>>(
        listing, [this](AwaitState state, const std::optional<QList<NetInterface>> &l) {
            return draw(state, l);
        });
}

QWidget *AddressPanel::draw(AwaitState state,
                            const std::optional<QList<NetInterface>> &listing) const
{
    if (state == AwaitState::Waiting || !listing || listing->isEmpty()) {
        auto *text = new QLabel(QStringLiteral("no network interfaces found"));
        text->setAlignment(Qt::AlignHCenter);
        return text;
    }

    auto *stack = new QWidget;
    auto *layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeChooser(listing->first().addresses), 0, Qt::AlignHCenter);

    auto *start = new QPushButton(QStringLiteral("Start Proxy"));
    start->setObjectName(QStringLiteral("startProxyButton"));
    start->setAccessibleName(QStringLiteral("Start Proxy"));
    start->setAutoDefault(false);
    connect(start, &QPushButton::clicked, start, [press = m_handlers.press] {
        if (press)
            press();
    });
    layout->addWidget(start, 0, Qt::AlignHCenter);
    return stack;
}

QWidget *AddressPanel::makeChooser(const QList<LocalAddress> &addresses) const
{
    auto *chooser = new AddressChooser;
    chooser->setObjectName(QStringLiteral("addressChooser"));
    chooser->setAccessibleName(QStringLiteral("Address to listen on"));
    chooser->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const LocalAddress &address : addresses)
        chooser->addItem(address.chooserLabel(), QVariant::fromValue(address));

    // The stored choice comes from an earlier listing, so it is found by
    // equality; without a match the chooser shows nothing at all.
    const std::optional<LocalAddress> chosen =
        m_handlers.chosenAddress ? m_handlers.chosenAddress() : std::nullopt;
    const qsizetype shown = chosen ? addresses.indexOf(*chosen) : -1;
    chooser->setCurrentIndex(int(shown));

    // activated, not currentIndexChanged: picking the shown item counts too.
    connect(chooser, &QComboBox::activated, chooser,
            [chooser, choose = m_handlers.chooseAddress](int index) {
                if (choose && index >= 0)
                    choose(chooser->itemData(index).value<LocalAddress>());
            });
    return chooser;
}
