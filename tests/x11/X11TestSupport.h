#pragma once

#include <QList>
#include <QtGlobal>

using Display = struct _XDisplay;

// A second X client for the tests: it holds the keyboard, presses keys as a user would and
// edits the keymap, through a connection of its own.
class X11TestClient {
public:
    X11TestClient();
    ~X11TestClient();
    X11TestClient(const X11TestClient &) = delete;
    X11TestClient &operator=(const X11TestClient &) = delete;

    bool isOpen() const { return m_display != nullptr; }
    // Grabs the keyboard on the root window, as password prompts do.
    bool grabKeyboard();
    void ungrabKeyboard();
    // A key down or up, as if the user pressed or released it.
    void setKeyDown(quint32 keysym, bool down);
    // The keycode that carries keysym (0 when none), and the keysyms of one keycode.
    int keycodeOf(quint32 keysym);
    QList<quint32> keysymsOf(int keycode);
    void setKeysyms(int keycode, const QList<quint32> &keysyms);
    // Maps a plain top-level window with this WM_CLASS and no _NET_WM_PID; 0 on failure.
    unsigned long showBareWindow(const char *instance, const char *className);
    void destroyWindow(unsigned long window);
    // A mapped child of window, given the input focus as a toolkit would without a window
    // manager.
    unsigned long focusChildOf(unsigned long window);

private:
    Display *m_display = nullptr;
};
