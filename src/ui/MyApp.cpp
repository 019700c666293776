// SPDX-License-Identifier: MIT

#include "MyApp.h"

#include "MyHomePage.h"
#include "ThemeTransition.h"
#include "common/Pending.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QLocale>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>

namespace {
const QString styleName = QStringLiteral("Fusion");

// Room for the description on two or three lines and the panels under it,
// in the font's own units so that it scales with the screen and the font.
QSize initialSize(const QWidget &window)
{
    const QFontMetrics metrics(window.font());
    QSize size(metrics.averageCharWidth() * 64, metrics.lineSpacing() * 26);
    if (const QScreen *screen = window.screen())
        size = size.boundedTo(screen->availableSize() * 9 / 10);
    return size;
}
} // namespace

int &MyApp::argumentCount()
{
    static int count = 1;
    return count;
}

char **MyApp::argumentValues()
{
    static char name[] = "portlantern";
    static char *values[] = {name, nullptr};
    return values;
}

MyApp::MyApp(const HomePageServices &services, SystemColorScheme *colorScheme, QObject *parent)
    : QObject(parent)
{
    QApplication::setApplicationName(title);
    QApplication::setApplicationDisplayName(title);
    QApplication::setDesktopFileName(QStringLiteral(PORTLANTERN_APP_ID));
    // Before any widget exists, so every one of them takes it.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::setStyle(QStyleFactory::create(styleName));

    m_theme = new ThemeTransition(this);
    m_theme->jumpTo(lightPalette());
    connect(colorScheme, &SystemColorScheme::changed, this, [this](ColorScheme scheme) {
        m_heardChange = true;
        m_theme->passTo(paletteFor(scheme));
    });
    // The first answer sets the theme the window opens with; only later
    // changes pass over gradually. A change heard first is the newer word.
    whenFinished(colorScheme->read(), this, [this](QFuture<ColorScheme> read) {
        const Outcome<ColorScheme> outcome = outcomeOf(read);
        if (!m_heardChange && outcome.ok())
            m_theme->jumpTo(paletteFor(*outcome.value));
    });

    m_window = std::make_unique<QMainWindow>();
    m_window->setWindowTitle(title);
    m_window->setWindowIcon(QIcon::fromTheme(QStringLiteral(PORTLANTERN_APP_ID)));
    m_page = new MyHomePage(title, services);
    m_window->setCentralWidget(m_page);
    m_window->resize(initialSize(*m_window));
}

MyApp::~MyApp() = default;

void MyApp::show()
{
    m_window->show();
}

QPalette MyApp::lightPalette()
{
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(styleName));
    return fusion->standardPalette();
}

QPalette MyApp::darkPalette()
{
    const QColor window(53, 53, 53);
    const QColor base(42, 42, 42);
    const QColor text(Qt::white);
    const QColor disabledText(127, 127, 127);
    const QColor highlight(42, 130, 218);

    QPalette dark(text, window, window.lighter(150), window.darker(200), window.darker(150), text,
                  Qt::red, base, window);
    dark.setColor(QPalette::Midlight, window.lighter(125));
    dark.setColor(QPalette::Shadow, QColor(20, 20, 20));
    dark.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    dark.setColor(QPalette::ToolTipBase, window);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::PlaceholderText, disabledText);
    dark.setColor(QPalette::Highlight, highlight);
    dark.setColor(QPalette::HighlightedText, text);
    dark.setColor(QPalette::Link, highlight);
    dark.setColor(QPalette::LinkVisited, highlight.lighter(130));
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        dark.setColor(QPalette::Disabled, role, disabledText);
    dark.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    dark.setColor(QPalette::Disabled, QPalette::Base, window);
    return dark;
}

QPalette MyApp::paletteFor(ColorScheme scheme)
{
    return scheme == ColorScheme::Dark ? darkPalette() : lightPalette();
}
