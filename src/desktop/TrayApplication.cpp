#include "TrayApplication.h"

#include "DesktopColorScheme.h"
#include "PagePanel.h"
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
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;

TrayApplication::TrayApplication(ReceiverModel &model, LanguageSettings &language,
                                 AutostartEntry *autostart, Options options, QObject *parent)
    : QObject(parent)
    , m_menu(std::make_unique<QMenu>())
    , m_window(std::make_unique<QMainWindow>()) {
    m_window->setObjectName(u"main"_s);
    m_window->setWindowIcon(WindowIcons::application());
    // The content scrolls only where the screen is shorter than what it needs.
    m_scroll = new QScrollArea(m_window.get());
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_view = new ReceiverView(model, language, autostart, m_scroll);
    if (options.page)
        m_view->setPagePanel(new PagePanel(*options.page, language));
    m_scroll->setWidget(m_view);
    m_window->setCentralWidget(m_scroll);
    m_view->installEventFilter(this);
    m_window->installEventFilter(this);
    // Where the content scrolls, the control that gets the focus (by Tab or by its letter)
    // comes into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && m_view->isAncestorOf(now))
            m_scroll->ensureWidgetVisible(now);
    });
    fitWindow();
    m_window->resize(defaultSize());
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
    if (options.start == Start::window)
        showWindow();
    else if (!tray)
        showMinimized();
}

TrayApplication::~TrayApplication() {
    // The tray holds the menu; it goes first.
    delete m_tray;
    m_tray = nullptr;
    // The window's views go while this object still stands: nothing of ours may follow their
    // focus as they go.
    disconnect(qApp, nullptr, this, nullptr);
    m_window.reset();
}

QSize TrayApplication::fitted(QSize floor, int needWidth, const std::function<int(int)> &needHeight,
                              QSize available) {
    QSize size(qMax(floor.width(), needWidth), 0);
    size.setHeight(qMax(floor.height(), needHeight(size.width())));
    // Never larger than the screen: there the content scrolls.
    if (available.isValid())
        size = size.boundedTo(available);
    return size;
}

QSize TrayApplication::availableSize() const {
    QScreen *screen = m_window->screen();
    if (!screen)
        return {};
    // The window manager's frame, as far as it is known yet.
    QSize frame = m_window->frameGeometry().size() - m_window->geometry().size();
    if (!m_window->isVisible() || frame.height() <= 0)
        frame = QSize(0, 0).expandedTo(frame);
    return screen->availableSize() - frame;
}

void TrayApplication::fitWindow() {
    const auto need = [this](int width) { return m_view->heightForWidth(width); };
    const QSize least = fitted(minimumSize, m_view->minimumSizeHint().width(), need, availableSize());
    if (least != m_window->minimumSize())
        m_window->setMinimumSize(least);
}

QSize TrayApplication::defaultSize() const {
    const auto need = [this](int width) { return m_view->heightForWidth(width); };
    return fitted(preferredSize, m_view->minimumSizeHint().width(), need, availableSize())
        .expandedTo(m_window->minimumSize());
}

bool TrayApplication::eventFilter(QObject *watched, QEvent *event) {
    // Whatever changed the content's size (a status of more lines, a language, a font) may
    // change what the window needs.
    if (watched == m_view && event->type() == QEvent::LayoutRequest)
        fitWindow();
    if (watched == m_window.get() && m_placing &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
         event->type() == QEvent::WindowActivate))
        keepOnScreen();
    return QObject::eventFilter(watched, event);
}

// The first size was chosen before the window manager framed the window: with its title bar, a
// window as tall as the screen had its bottom (the Copy button) below the screen's edge. Once the
// frame is known, the window is made to fit, once per show; where the user puts it later is
// theirs.
void TrayApplication::keepOnScreen() {
    QScreen *screen = m_window->screen();
    if (!screen || !m_window->isVisible())
        return;
    const QSize frame = m_window->frameGeometry().size() - m_window->size();
    if (frame.height() <= 0 && frame.width() <= 0)
        return; // not framed yet, or never (then the first size already fits)
    m_placing = false;
    if (m_window->isMaximized() || m_window->isFullScreen())
        return;
    fitWindow(); // the least size, now with the frame
    const QRect area = screen->availableGeometry();
    const QSize size = m_window->size().boundedTo(area.size() - frame).expandedTo(m_window->minimumSize());
    if (size != m_window->size())
        m_window->resize(size);
    // Its top-left corner where the whole of it shows.
    QRect placed(m_window->frameGeometry().topLeft(), size + frame);
    if (placed.bottom() > area.bottom())
        placed.moveBottom(area.bottom());
    if (placed.right() > area.right())
        placed.moveRight(area.right());
    placed.moveTopLeft(QPoint(qMax(placed.left(), area.left()), qMax(placed.top(), area.top())));
    if (placed.topLeft() != m_window->frameGeometry().topLeft())
        m_window->move(placed.topLeft());
}

void TrayApplication::updateTrayIcon() {
    if (!m_tray)
        return;
    m_tray->setIcon(WindowIcons::tray(trayPanelIsDark(
        qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
        m_colorScheme ? m_colorScheme->scheme() : DesktopColorScheme::Scheme::noPreference)));
}

void TrayApplication::showMinimized() {
    if (m_window->isVisible())
        return;
    m_placing = true;
    fitWindow();
    // A window shown as it is takes the focus where the compositor decides (mutter on Wayland
    // gives it, whatever the window asks); one shown minimized is left alone everywhere.
    m_window->showMinimized();
}

void TrayApplication::showWindow() {
    if (!m_window->isVisible())
        m_placing = true;
    fitWindow();
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
