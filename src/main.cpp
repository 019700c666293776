// SPDX-License-Identifier: MIT

#include "address/SystemInterfaceLister.h"
#include "common/DescriptorLimit.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/FacilityRegistration.h"
#include "ui/MyApp.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemHomePageServices.h"
#include "ui/UrlOpener.h"

#include <QApplication>

#include <memory>

// The program takes no command line: main's parameters go unread, and Qt
// gets a fixed argument list of the program's name alone. (They are there for
// Qt's Windows entry point, which calls main with them.)
int main(int, char **)
{
    raiseDescriptorLimit();
    registerFacility(QStringLiteral("URL opener"),
                     [] { UrlOpener::registerInstance(std::make_unique<DesktopUrlOpener>()); });

    QApplication application(MyApp::argumentCount(), MyApp::argumentValues());

    SystemInterfaceLister interfaces;
    const HomePageServices services = systemHomePageServices(&interfaces);

    SystemColorScheme colorScheme;
    MyApp root(services, &colorScheme);
    root.show();
    return application.exec();
}
