#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class AutostartEntry;
class LanguageSettings;
class QAction;
class QMenu;
class ReceiverModel;

// The tray menu: the link's status, the version line, show the window, copy the latest text,
// start at login, quit. Re-drawn once per turn of the event loop after any change that the
// model, its link or the language setting publishes.
class MenuContent : public QObject {
    Q_OBJECT
public:
    // Fills menu (which must outlive this object). autostart may be null: no such item.
    MenuContent(QMenu &menu, ReceiverModel &model, LanguageSettings &language,
                AutostartEntry *autostart, std::function<void()> showWindow,
                QObject *parent = nullptr);

    void renderNow();

    QAction *statusAction() const { return m_status; }
    QAction *versionAction() const { return m_version; }
    QAction *showAction() const { return m_show; }
    QAction *copyAction() const { return m_copy; }
    QAction *autostartAction() const { return m_autostart; }
    QAction *quitAction() const { return m_quit; }

private:
    void mark();

    ReceiverModel &m_model;
    QPointer<AutostartEntry> m_autostartEntry;
    bool m_queued = false;
    QAction *m_status;
    QAction *m_version;
    QAction *m_show;
    QAction *m_copy;
    QAction *m_autostart = nullptr;
    QAction *m_quit;
};
