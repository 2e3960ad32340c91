#pragma once

#include <QObject>
#include <QString>

class QDBusMessage;

// Whether the user's session is locked, followed from change notices so that asking costs
// nothing: logind's LockedHint of this session (system bus) and the desktop's screensaver
// (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver on the session bus). Everything is
// asked asynchronously; a bus or service that is not there simply says nothing.
class SessionLock final : public QObject {
    Q_OBJECT
public:
    explicit SessionLock(QObject *parent = nullptr);
    bool isLocked() const { return m_lockedHint || m_screenSaverActive; }

private Q_SLOTS:
    void onSessionProperties(const QDBusMessage &message);
    void onScreenSaverActive(bool active);

private:
    void watchSession(const QString &path);

    bool m_lockedHint = false;
    bool m_screenSaverActive = false;
};
