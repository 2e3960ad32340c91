#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <atomic>
#include <thread>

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
    // Whether some client owns the selection of this name (CLIPBOARD_MANAGER: a manager runs).
    bool hasSelectionOwner(const char *selection);
    // A mapped child of window, given the input focus as a toolkit would without a window
    // manager.
    unsigned long focusChildOf(unsigned long window);

private:
    Display *m_display = nullptr;
};

// A clipboard owner that lists its targets but never delivers any of them, as an application
// that hangs while it renders, or a bridge to a guest that does not answer. Serves from a
// thread of its own, on a connection of its own, until destroyed.
class X11StalledClipboardOwner {
public:
    explicit X11StalledClipboardOwner(const QList<QByteArray> &targets);
    ~X11StalledClipboardOwner();
    X11StalledClipboardOwner(const X11StalledClipboardOwner &) = delete;
    X11StalledClipboardOwner &operator=(const X11StalledClipboardOwner &) = delete;

    // True once it owns the clipboard.
    bool owns() const { return m_owns; }
    // Requests for anything but TARGETS, all left unanswered.
    int dataRequests() const { return m_dataRequests; }

private:
    void serve(QList<QByteArray> targets);

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owns{false};
    std::atomic<int> m_dataRequests{0};
    std::thread m_thread;
};

// A clipboard owner that offers text and sends it incrementally (INCR) in small chunks, each
// a while after the requestor took the last one: without a text, never reaching the end (an
// owner on a slow link, or one that streams without end); with one, that text and then the
// end. It goes on with transfers under way when another client takes the clipboard.
class X11TricklingClipboardOwner {
public:
    X11TricklingClipboardOwner(int chunkBytes, int intervalMs, QByteArray text = {});
    ~X11TricklingClipboardOwner();
    X11TricklingClipboardOwner(const X11TricklingClipboardOwner &) = delete;
    X11TricklingClipboardOwner &operator=(const X11TricklingClipboardOwner &) = delete;

    bool owns() const { return m_owns; }
    int dataRequests() const { return m_dataRequests; }
    int chunksSent() const { return m_chunksSent; }

private:
    void serve(int chunkBytes, int intervalMs, const QByteArray &text);

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owns{false};
    std::atomic<int> m_dataRequests{0};
    std::atomic<int> m_chunksSent{0};
    std::thread m_thread;
};

// A client that asks the clipboard's owner for its formats, as a terminal does when the
// clipboard changes, and is sent a message from another connection of its own, standing in
// for a key posted after the answer: which of the two reached it first tells whether the
// answer went out ahead of what was sent later.
class X11FormatsAsker {
public:
    X11FormatsAsker();
    ~X11FormatsAsker();
    X11FormatsAsker(const X11FormatsAsker &) = delete;
    X11FormatsAsker &operator=(const X11FormatsAsker &) = delete;

    bool isOpen() const { return m_display != nullptr && m_other != nullptr; }
    // Asks for the clipboard's TARGETS (no wait).
    void ask();
    // Sends the message from the other connection; it has reached the server on return.
    void sendLater();
    enum class First { nothing, answer, later };
    // What came first of the answer and the message, once both should be in.
    First first();

private:
    Display *m_display = nullptr;
    Display *m_other = nullptr;
    unsigned long m_window = 0;
};
