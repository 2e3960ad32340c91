#pragma once

#include <QObject>
#include <QSize>

#include <functional>
#include <memory>

class AutostartEntry;
class DesktopColorScheme;
class QAction;
class LanguageSettings;
class MenuContent;
class PageLink;
class QMainWindow;
class QMenu;
class QScrollArea;
class QSystemTrayIcon;
class ReceiverModel;
class ReceiverView;

// The windowed application: the main window and the tray icon with its menu, both on the one
// model of the process. Closing the window leaves the receiver and the tray running; the
// menu's quit item ends the process.
class TrayApplication : public QObject {
    Q_OBJECT
public:
    // How the window comes up when the application starts.
    enum class Start {
        // Shown, in front, with the focus: there is something to do in it (pair a first phone).
        window,
        // In the tray; without a tray, the window is the only way in and shows minimized (in
        // the task bar, the dock or the overview), which leaves the keyboard focus where it is:
        // a phone may be typing into the user's field right now.
        quiet,
    };

    struct Options {
        Start start = Start::window;
        // false: no tray icon even where the desktop offers one (tests).
        bool useTray = true;
        // The phone page, when it is served: its QR code goes into the window.
        PageLink *page = nullptr;
    };

    TrayApplication(ReceiverModel &model, LanguageSettings &language, AutostartEntry *autostart,
                    Options options, QObject *parent = nullptr);
    ~TrayApplication() override;

    // The window's least and first sizes where its content needs no more.
    static constexpr QSize minimumSize{560, 760};
    static constexpr QSize preferredSize{620, 800};
    // floor, raised to what the content needs (its width, and its height at a width),
    // bounded by the room on the screen (invalid: unknown).
    static QSize fitted(QSize floor, int needWidth, const std::function<int(int)> &needHeight,
                        QSize available);

    // Shows the main window, brings it to the front and gives it the focus.
    void showWindow();
    // Shows the main window minimized: there, without taking the keyboard focus from another
    // application.
    void showMinimized();

    QMainWindow *window() const { return m_window.get(); }
    ReceiverView *view() const { return m_view; }
    QMenu *menu() const { return m_menu.get(); }
    MenuContent *menuContent() const { return m_menuContent; }
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    // The window's own keys: Ctrl+W closes it, Ctrl+Q quits.
    QAction *closeAction() const { return m_close; }
    QAction *quitAction() const { return m_quit; }

    QScrollArea *scrollArea() const { return m_scroll; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateTrayIcon();
    void fitWindow();
    void keepOnScreen();
    QSize defaultSize() const;
    QSize availableSize() const;

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QMainWindow> m_window;
    ReceiverView *m_view = nullptr;
    QScrollArea *m_scroll = nullptr;
    MenuContent *m_menuContent = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    DesktopColorScheme *m_colorScheme = nullptr;
    QAction *m_close = nullptr;
    QAction *m_quit = nullptr;
    // Until the window manager's frame is known after a show: the first size left it out.
    bool m_placing = false;
};
