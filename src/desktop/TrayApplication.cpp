#include "TrayApplication.h"

#include "DesktopColorScheme.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "MenuContent.h"
#include "ReceiverView.h"
#include "WindowIcons.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;

TrayApplication::TrayApplication(ReceiverModel &model, LanguageSettings &language,
                                 AutostartEntry *autostart, Options options, QObject *parent)
    : QObject(parent)
    , m_menu(std::make_unique<QMenu>())
    , m_window(std::make_unique<QMainWindow>()) {
    m_window->setObjectName(u"main"_s);
    m_window->setWindowIcon(WindowIcons::application());
    m_view = new ReceiverView(model, language, autostart, m_window.get());
    m_window->setCentralWidget(m_view);
    m_window->setMinimumSize(560, 760);
    m_window->resize(620, 800);
    auto retitle = [this] { m_window->setWindowTitle(L10n::text(u"Quillcast"_s)); };
    retitle();
    connect(&language, &LanguageSettings::selectionChanged, this, retitle);

    // Ctrl+W closes the window (the receiver keeps running), Ctrl+Q quits.
    m_close = new QAction(m_window.get());
    m_close->setShortcuts(QKeySequence::Close);
    m_close->setShortcutContext(Qt::WindowShortcut);
    connect(m_close, &QAction::triggered, m_window.get(), &QWidget::close);
    m_window->addAction(m_close);
    m_quit = new QAction(m_window.get());
    m_quit->setShortcuts(QKeySequence::Quit);
    if (m_quit->shortcuts().isEmpty())
        m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcutContext(Qt::WindowShortcut);
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    m_window->addAction(m_quit);

    m_menuContent = new MenuContent(*m_menu, model, language, autostart,
                                    [this] { showWindow(); }, this);

    const bool tray = options.useTray && QSystemTrayIcon::isSystemTrayAvailable();
    if (tray) {
        m_colorScheme = new DesktopColorScheme(QDBusConnection::sessionBus(), this);
        m_tray = new QSystemTrayIcon(this);
        updateTrayIcon();
        connect(m_colorScheme, &DesktopColorScheme::schemeChanged, this,
                &TrayApplication::updateTrayIcon);
        m_tray->setToolTip(u"Quillcast"_s);
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger ||
                        reason == QSystemTrayIcon::DoubleClick)
                        showWindow();
                });
        m_tray->show();
    }
    if (!tray || !options.startHidden)
        showWindow();
}

TrayApplication::~TrayApplication() {
    // The tray holds the menu; it goes first.
    delete m_tray;
    m_tray = nullptr;
}

void TrayApplication::updateTrayIcon() {
    if (!m_tray)
        return;
    m_tray->setIcon(WindowIcons::tray(trayPanelIsDark(
        qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
        m_colorScheme ? m_colorScheme->scheme() : DesktopColorScheme::Scheme::noPreference)));
}

void TrayApplication::showWindow() {
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
