// SPDX-License-Identifier: MIT

#pragma once

#include "HomePageServices.h"
#include "SystemColorScheme.h"

#include <QObject>
#include <QPalette>
#include <QString>

#include <memory>

class MyHomePage;
class QMainWindow;
class QWidget;
class ThemeTransition;

// The application root: the settings that hold for the whole program (its
// title, the Fusion style, the light and the dark palette chosen by the
// system's setting, the locale) and the one window, whose content is the one
// home page, made once and kept for the life of the program.
class MyApp : public QObject
{
    Q_OBJECT
public:
    static inline const QString title = QStringLiteral("Portlantern");

    // QApplication reads its own options from argv and keeps both for its
    // whole life. The program hands it only its name, so nothing given on the
    // command line takes effect.
    static int &argumentCount();
    static char **argumentValues();

    MyApp(const HomePageServices &services, SystemColorScheme *colorScheme,
          QObject *parent = nullptr);
    ~MyApp() override;

    void show();

    QMainWindow *window() const { return m_window.get(); }
    MyHomePage *homePage() const { return m_page; }
    ThemeTransition *themeTransition() const { return m_theme; }

    static QPalette lightPalette();
    static QPalette darkPalette();
    // Dark only when the system says dark.
    static QPalette paletteFor(ColorScheme scheme);

private:
    std::unique_ptr<QMainWindow> m_window;
    MyHomePage *m_page = nullptr;
    ThemeTransition *m_theme = nullptr;
    bool m_heardChange = false;
};
