// SPDX-License-Identifier: MIT

// The window as bench/hostile measures it: the real page with the system's
// services (the same discovery code as the program's), on whatever platform
// QT_QPA_PLATFORM names (offscreen for the bench), driven as an attentive
// user would: it picks the address given and presses "Start Proxy" whenever
// the button is shown. Each time the proxy has started it prints
// "listening on LINK/", the line the relay prints, so the bench reads both
// alike. SIGTERM or SIGINT end it.
//
//   hostile-window --address IPV4

#include "common/DescriptorLimit.h"
#include "common/QuitOnSignals.h"
#include "address/SystemInterfaceLister.h"
#include "ui/MyApp.h"
#include "ui/MyHomePage.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemHomePageServices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

template <typename Widget>
Widget *shown(QWidget *page, const QString &name)
{
    Widget *widget = page->findChild<Widget *>(name);
    return widget && widget->isVisible() ? widget : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QString address;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--address")
            address = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (address.isEmpty()) {
        std::fputs("usage: hostile-window --address IPV4\n", stderr);
        return 2;
    }
    raiseDescriptorLimit();
    QApplication application(MyApp::argumentCount(), MyApp::argumentValues());
    quitOnSignals(application);

    SystemInterfaceLister interfaces;
    const HomePageServices services = systemHomePageServices(&interfaces);
    SystemColorScheme colorScheme;
    MyApp root(services, &colorScheme);
    root.show();
    MyHomePage *page = root.homePage();

    QString reported;
    QTimer user;
    user.setInterval(100);
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (auto *chooser = shown<QComboBox>(page, QStringLiteral("addressChooser"))) {
            const int wanted = chooser->findText(address, Qt::MatchContains);
            if (wanted >= 0 && chooser->currentIndex() != wanted) {
                // As a pick from the list does it.
                chooser->setCurrentIndex(wanted);
                emit chooser->activated(wanted);
                return;
            }
        }
        auto *link = shown<QAbstractButton>(page, QStringLiteral("proxyLink"));
        auto *status = page->findChild<QLabel *>(QStringLiteral("status"));
        if (link && status && status->text() == QStringLiteral("Proxy Started on ")) {
            if (link->text() != reported) {
                reported = link->text();
                std::printf("listening on %s/\n", qPrintable(reported));
                std::fflush(stdout);
            }
            return;
        }
        reported.clear();
        if (auto *button = shown<QPushButton>(page, QStringLiteral("startProxyButton"));
            button && button->text() == QStringLiteral("Start Proxy"))
            button->click();
    });
    user.start();
    return application.exec();
}
