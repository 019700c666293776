// SPDX-License-Identifier: MIT

#pragma once

#include <QString>
#include <QWidget>

class LinkButton;
class QPushButton;
class QrCodeView;
class UrlOpener;

// What the link slot shows while the proxy listens: its URL as a link that
// opens it, a "Copy link" button, and a QR code of the same URL beside them
// for a phone's camera.
class ProxyLinkView : public QWidget
{
    Q_OBJECT
public:
    ProxyLinkView(const QString &url, UrlOpener *opener, QWidget *parent = nullptr);

    const QString &url() const { return m_url; }
    LinkButton *link() const { return m_link; }
    QPushButton *copyButton() const { return m_copy; }
    QrCodeView *qrCode() const { return m_qrCode; }

private:
    QString m_url;
    LinkButton *m_link;
    QPushButton *m_copy;
    QrCodeView *m_qrCode;
};
