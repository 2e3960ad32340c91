#pragma once

// Real applications of the distribution, for the tests that dictate into them (tests/apps,
// tests/wayland) and for the bench that times them (bench/apps): how each is started and
// stopped with all it starts, its focused field as AT-SPI tells it (tests/apps/atspi_text.py),
// the clipboard as another application sees it, and the steps of one row, each printed with its
// time.

#include "DeliveryOutcome.h"
#include "RemoteKey.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Accessibility;
class Workspace;
struct FocusedElement;
struct RunningApplication;

namespace realapps {

enum class Session { x11, wayland };
// The session this process runs in: Wayland where WAYLAND_DISPLAY is set.
Session currentSession();

// Calls check until it returns true or timeoutMs have passed on the clock (not in steps: a check
// that takes long itself must not stretch the wait); at least once; the event loop runs between.
bool waitUntil(int timeoutMs, const std::function<bool()> &check, int intervalMs = 100);

// The standard output of process once it ends (empty when it takes longer than timeoutMs: then
// it is killed), with this process's event loop running meanwhile, so that a clipboard we own is
// served while the other application reads it.
QByteArray outputServing(QProcess &process, int timeoutMs);

// A small PNG, the image a user had copied.
QByteArray pngBytes();

// How one application is started.
struct Launch {
    QString program;
    QStringList arguments;
    QStringList environment = {}; // KEY=VALUE added to this process's own
};

// The applications of the matrix by name (gedit, mousepad, gnome-text-editor, chromium,
// chromium-editable, chromium-password, firefox, firefox-password, writer, calc, xfce4-terminal,
// gnome-terminal, featherpad, abiword, gtk3-password), with the files and profiles they open
// written under a folder of the caller's.
class Catalogue {
public:
    Catalogue(const QString &dir, Session session);
    // An unknown name gives an empty program.
    Launch launch(const QString &name) const;
    static QStringList names();

private:
    QString m_dir;
    Session m_session;
};

// One application's process, stopped with everything it started (an office suite's launcher
// leaves its office behind; gnome-terminal's shell starts its server).
class Application {
public:
    Application() = default;
    ~Application() { stop(); }
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // Its standard error goes to errorFile, or to ours where empty. False where it did not start.
    bool start(const Launch &launch, Session session, const QString &errorFile = {});
    qint64 processId() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QString errorString() const { return m_process.errorString(); }
    // TERM to the whole tree (a stopped one continued first), a bounded wait, then KILL.
    void stop();

private:
    QProcess m_process;
};

// The focused element of an application (of any with pid 0) as tests/apps/atspi_text.py reads
// it: {"role", "text"}, a sheet with {"cell", "cells"}; an empty object when the reader takes
// longer than timeoutMs. The event loop runs meanwhile.
QJsonObject readFocused(int timeoutMs = 20000, qint64 pid = 0);
// Presses the push button named name in the active window of the application (of any with pid 0),
// as the user's click would; false where none was pressed within timeoutMs.
bool pressButton(const QString &name, int timeoutMs, qint64 pid = 0);
// Its text trimmed, without the U+FEFF that Gecko puts after each character beyond 16 bits (so
// that its offsets count UTF-16 units): that filler is not in the field. "(no text read)" where
// it has none.
QString textOf(const QJsonObject &focused);

// Waits until an application other than this process is frontmost with a focused element that
// accept takes.
bool waitForFocus(Workspace &workspace, Accessibility &accessibility, int timeoutMs,
                  const std::function<bool(const FocusedElement &)> &accept,
                  int intervalMs = 100);
// The frontmost application, brought up to date first (on Wayland the desktop asks around).
std::optional<RunningApplication> frontmostNow(Workspace &workspace);

// What the user had copied before the dictation.
enum class Held { text, image };

// The clipboard as another application sees it: xclip on X11 (an owner of its own, kept running
// while held), wl-copy and wl-paste on Wayland (where each read and write borrows the focus on
// mutter: read seldom).
class UserClipboard {
public:
    explicit UserClipboard(Session session);
    ~UserClipboard() { release(); }
    UserClipboard(const UserClipboard &) = delete;
    UserClipboard &operator=(const UserClipboard &) = delete;

    static QByteArray content(Held held);
    // Copies held's content as the user would, until another application reads it back (at most
    // timeoutMs). False with what went wrong in *why.
    bool hold(Held held, int timeoutMs, QString *why);
    // What another application reads there now as held's type; what the reader said where it
    // failed in *error.
    QByteArray read(Held held, QString *error = nullptr);
    // Stops the owner that holds the user's copy (X11).
    void release();

private:
    Session m_session;
    QProcess m_owner;
    QString m_file;
};

// One row of the matrix: its clock and the budget that every wait draws on, its steps printed
// with their times, its deliveries (refusals of a slow application tried again as the user
// would), the field read back, and the steps that every editor and sheet row shares. The checks
// are QtTest's: after a step function, QTest::currentTestFailed() tells whether it held.
class Row {
public:
    struct Delivery {
        std::function<DeliveryOutcome(const QString &)> text;
        std::function<DeliveryOutcome(RemoteKey)> key;
        std::function<bool()> restorePending;
        // Refusals that a loaded machine causes with nothing typed: tried again a moment later,
        // four times at the most.
        QStringList retried;
    };
    Row(Session session, qint64 budgetMs, Delivery delivery);

    // Starts the row's clock.
    void start();
    // A wait of at most wantedMs, cut to what is left of the row's budget.
    int budget(qint64 wantedMs) const;
    // Where the row is, so that a failure on a loaded machine tells how far it got.
    void step(const QString &what);
    // A line with the row's time that is no step of its own (a delivery's receipt).
    void note(const QString &what) const;
    // A failure's message, with the step it happened in.
    QString failed(const QString &detail) const;
    // What the user would see now, kept as QC_APPS_SHOTS/<row> <name>.png where that folder is
    // named (X11: the screen is Xvfb's).
    void shot(const QString &name) const;

    DeliveryOutcome text(const QString &text);
    DeliveryOutcome key(RemoteKey key);

    // Waits until the focused field reads expected and returns the last text read.
    QString readBack(const QString &expected, int timeoutMs = 30000);
    // Waits until the cursor of the focused sheet stands in the cell named expected; returns
    // the last cell read.
    QString cursorCell(const QString &expected, int timeoutMs = 30000);
    // Waits until the clipboard has been put back after the last paste.
    bool restored();
    // The user's copy on the clipboard before a text; it back after one.
    bool hold(Held held);
    bool kept(Held held);
    UserClipboard &clipboard() { return m_clipboard; }

    // What an editor row checks of its receipts, and how it differs.
    struct Editor {
        // The receipt's words are right for this application.
        std::function<bool(const DeliveryOutcome &)> receipt = [](const DeliveryOutcome &) {
            return true;
        };
        bool emoji = false;    // its texts carry an emoji each
        bool terminal = false; // reads a line discipline: no cursor keys
        // The image checked after the text with a key too, not only at the end (each Wayland
        // read borrows the focus on mutter: there only at the end).
        bool imageBetween = true;
    };
    // A text with spaces, non-ASCII characters and a line break; Left and BackSpace; a text
    // with a key right after it; five texts more, each where the last left the caret; the
    // user's copy (a text, then an image) back each time. Prints the receipts' median.
    void editor(const Editor &editor);

    struct Sheet {
        std::function<bool(const DeliveryOutcome &)> receipt = [](const DeliveryOutcome &) {
            return true;
        };
        bool emoji = false;
        // The words of the refusals while a dialog of the sheet has the focus.
        QString refusedInDialog;
        // The receipt's words for the text after that dialog, where they may differ.
        std::function<bool(const DeliveryOutcome &)> receiptAfterDialog = {};
    };
    // A line per cell, Return moving a row down, five lines more down the first column, Right
    // and Left moving the cell cursor, BackSpace asking in its dialog whether to delete the
    // cell's contents (a text and a key meanwhile refused: it has no field), its OK pressed at
    // the desktop, the cell empty and taking the next text; the user's copy back each time.
    void sheet(const Sheet &sheet);

private:
    bool confirmed(const DeliveryOutcome &outcome, const std::function<bool(const DeliveryOutcome &)> &receipt,
                   const QString &what);
    template <typename Deliver>
    DeliveryOutcome delivered(const QString &what, Deliver deliver);

    Session m_session;
    qint64 m_budgetMs;
    Delivery m_delivery;
    QElapsedTimer m_clock;
    QString m_step;
    UserClipboard m_clipboard;
};

} // namespace realapps
