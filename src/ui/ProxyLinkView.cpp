// SPDX-License-Identifier: MIT

#include "ProxyLinkView.h"

#include "LinkButton.h"
#include "ProxyLink.h"
#include "QrCodeView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

ProxyLinkView::ProxyLinkView(const QString &url, UrlOpener *opener, QWidget *parent)
    : QWidget(parent)
    , m_url(url)
    , m_link(new LinkButton(url))
    , m_copy(new QPushButton(QStringLiteral("Copy link")))
    , m_qrCode(new QrCodeView(url))
{
    m_link->setObjectName(QStringLiteral("proxyLink"));
    connect(m_link, &QPushButton::clicked, this, [this, opener] { openProxyLink(m_url, opener); });

    m_copy->setObjectName(QStringLiteral("copyLinkButton"));
    m_copy->setAccessibleName(QStringLiteral("Copy link"));
    m_copy->setAutoDefault(false);
    connect(m_copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_url); });

    m_qrCode->setObjectName(QStringLiteral("proxyQrCode"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *actions = new QVBoxLayout;
    actions->addStretch(1);
    actions->addWidget(m_link, 0, Qt::AlignHCenter);
    actions->addWidget(m_copy, 0, Qt::AlignHCenter);
    actions->addStretch(1);
    row->addLayout(actions);
    row->addWidget(m_qrCode, 0, Qt::AlignVCenter);
    if (!m_qrCode->code())
        m_qrCode->hide();
}
