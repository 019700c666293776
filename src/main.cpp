// SPDX-License-Identifier: MIT

#include "address/SystemInterfaceLister.h"
#include "common/DescriptorLimit.h"
#include "ui/DesktopUrlOpener.h"
#include "ui/FacilityRegistration.h"
#include "ui/MyApp.h"
#include "ui/SystemColorScheme.h"
#include "ui/SystemHomePageServices.h"
#include "ui/UrlOpener.h"
#include "ui/WindowCommandLine.h"

#include <QApplication>

#include <cstdio>
#include <memory>

// The program reads --announce and --no-announce of its command line and
// nothing else; Qt gets a fixed argument list of the program's name alone.
int main(int argc, char **argv)
{
    const WindowCommandLine commandLine = parseWindowCommandLine(argc, argv);
    if (commandLine.refusal) {
        std::fprintf(stderr, "portlantern: %s\n", qPrintable(*commandLine.refusal));
        return 2;
    }
    raiseDescriptorLimit();
    registerFacility(QStringLiteral("URL opener"),
                     [] { UrlOpener::registerInstance(std::make_unique<DesktopUrlOpener>()); });

    QApplication application(MyApp::argumentCount(), MyApp::argumentValues());

    SystemInterfaceLister interfaces;
    const HomePageServices services = systemHomePageServices(&interfaces, commandLine.announce);

    SystemColorScheme colorScheme;
    MyApp root(services, &colorScheme);
    root.show();
    return application.exec();
}
