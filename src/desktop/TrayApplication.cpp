#include "TrayApplication.h"

#include "L10n.h"
#include "LanguageSettings.h"
#include "MenuContent.h"
#include "ReceiverView.h"
#include "WindowIcons.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPalette>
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

    m_menuContent = new MenuContent(*m_menu, model, language, autostart,
                                    [this] { showWindow(); }, this);

    const bool tray = options.useTray && QSystemTrayIcon::isSystemTrayAvailable();
    if (tray) {
        // Panels are dark more often than not; a light window theme with a light panel is
        // what the dark glyph is for.
        const bool darkPanel = QApplication::palette().color(QPalette::Window).lightness() < 128 ||
                               qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(u"GNOME"_s);
        m_tray = new QSystemTrayIcon(WindowIcons::tray(darkPanel), this);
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

void TrayApplication::showWindow() {
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
