#include "discovery/SystemDnsSdBrowser.h"
#include "discovery/SystemInterfaceLister.h"
#include "proxy/StartProxy.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/FacilityRegistration.h"
#include "ui/HomePageServices.h"
#include "ui/MyApp.h"
#include "ui/SystemColorScheme.h"
#include "ui/UrlOpener.h"

#include <QApplication>

#include <memory>

// The program takes no command line: main has no parameters, and Qt gets a
// fixed argument list of the program's name alone.
int main()
{
    registerFacility(QStringLiteral("URL opener"),
                     [] { UrlOpener::registerInstance(std::make_unique<DesktopUrlOpener>()); });

    QApplication application(MyApp::argumentCount(), MyApp::argumentValues());

    SystemInterfaceLister interfaces;
    HomePageServices services;
    services.browser = systemDnsSdBrowser();
    services.interfaces = &interfaces;
    services.urlOpener = UrlOpener::instance();
    services.startProxy = [](const std::optional<QString> &address, ServiceBrowsePtr browse,
                             std::function<void()> onBound) {
        startProxy(address, std::move(browse), std::move(onBound));
    };

    SystemColorScheme colorScheme;
    MyApp root(services, &colorScheme);
    root.show();
    return application.exec();
}
