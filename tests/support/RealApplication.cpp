/*
 * Runs real desktop applications as targets for dictated text and checks what arrived in them. A
 * Catalogue prepares files and gives the command for an application; Application starts it and
 * ends its process tree. A Row drives one test: it sends texts and keys through its Delivery,
 * reads the focused element back with Python helpers, and has a UserClipboard hold content that
 * must be back afterwards. Helpers that read run beside a turning event loop, since this process
 * may have to answer them. Row::start() restarts the clock by which budget() shortens later waits.
 */
#include "RealApplication.h"

#include "Accessibility.h"
#include "DeliverNow.h"
#include "Workspace.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace realapps {

namespace {

// QC_APPS_SCRIPTS has to be a string literal defined by the build, the directory of the helper
// scripts.
QString script(const char *name) {
    return QStringLiteral(QC_APPS_SCRIPTS) + u'/' + QString::fromLatin1(name);
}

// Makes no directories: the one that holds the file must exist.
void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// The processes below pid, from /proc.
QList<pid_t> descendants(pid_t pid) {
    // One pass over /proc notes each process under its parent, then the walk goes down from pid. A
    // process that ends during the pass cannot be opened any more and is skipped. The result does
    // not hold pid itself.
    QMultiHash<pid_t, pid_t> children;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t child = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        // For "42 (a b) S 7 1" the slice begins at "S 7 1", so field 0 is the state and field 1
        // the parent, 7.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.insert(pid_t(fields.at(1).toInt()), child);
    }
    QList<pid_t> found;
    QList<pid_t> next{pid};
    while (!next.isEmpty()) {
        const pid_t parent = next.takeLast();
        for (const pid_t child : children.values(parent)) {
            found << child;
            next << child;
        }
    }
    return found;
}

// A zombie counts as ended: it keeps its /proc entry until its parent collects it, and stop()
// would otherwise wait for a process that can do nothing more.
bool alive(pid_t pid) {
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

} // namespace

// A Wayland session often has an X display as well (Xwayland), so WAYLAND_DISPLAY alone decides.
Session currentSession() {
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? Session::x11 : Session::wayland;
}

// Checks at least once, even with a time-out of 0, and looks at the clock only after a failed
// check. With 1000 ms, an interval of 300 and a quick check, the checks fall at about 0, 300, 600,
// 900 and 1200 ms, so a wait can overrun by an interval and a check. qWait keeps events moving in
// between.
bool waitUntil(int timeoutMs, const std::function<bool()> &check, int intervalMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (check())
            return true;
        if (clock.elapsed() >= timeoutMs)
            return false;
        QTest::qWait(intervalMs);
    }
}

// The event loop may be the one to hear that the process ended: waitForFinished is false from
// then on.
QByteArray outputServing(QProcess &process, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // Short waits alternate with event processing, so that a helper which asks this process for
    // something gets its answer. After a time-out the result is empty, just as for a process that
    // printed nothing.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(5)) {
        QCoreApplication::processEvents();
        if (clock.elapsed() > timeoutMs) {
            process.kill();
            process.waitForFinished();
            return {};
        }
    }
    return process.readAllStandardOutput();
}

// Encoded anew for each comparison: hold() and kept() rely on getting the same bytes every time.
QByteArray pngBytes() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Lays out below dir the pages, documents and profiles that launch() refers to. dir must exist
// already, as the first files are written before any mkpath.
Catalogue::Catalogue(const QString &dir, Session session) : m_dir(dir), m_session(session) {
    writeFile(dir + u"/field.html"_s, "<!doctype html><meta charset=utf-8><title>Field</title>"
                                      "<textarea autofocus rows=5></textarea>");
    writeFile(dir + u"/editable.html"_s,
              "<!doctype html><meta charset=utf-8><div contenteditable id=field "
              "style='min-height:8em'></div><script>field.focus()</script>");
    writeFile(dir + u"/password.html"_s,
              "<!doctype html><meta charset=utf-8><input type=password autofocus>");
    // Its warning before a paste of several lines switched off, as a user who dictates would.
    QDir(dir).mkpath(u"config/xfce4/terminal"_s);
    writeFile(dir + u"/config/xfce4/terminal/terminalrc"_s,
              "[Configuration]\nMiscShowUnsafePasteDialog=FALSE\n");
    // The documents start empty, so that the text read back can be compared as a whole with what
    // was delivered.
    for (const char *name : {"gedit.txt", "mousepad.txt", "gte.txt", "featherpad.txt"})
        writeFile(dir + u'/' + QString::fromLatin1(name), {});
    // No first-run pages: they open in a tab of their own a moment after the start and take the
    // focus from the page's field. A new tab made ready in the background holds a focused search
    // field of its own, which the reader could take for the page's.
    QDir(dir).mkpath(u"firefox"_s);
    writeFile(dir + u"/firefox/user.js"_s,
              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
              "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
              "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n"
              "user_pref(\"browser.newtab.preload\", false);\n");
}

// Each name needs its branch in launch(), which answers an unknown one with an empty Launch.
QStringList Catalogue::names() {
    return {u"gedit"_s,          u"mousepad"_s,         u"gnome-text-editor"_s,
            u"chromium"_s,       u"chromium-editable"_s, u"chromium-password"_s,
            u"firefox"_s,        u"firefox-password"_s, u"writer"_s,
            u"calc"_s,           u"xfce4-terminal"_s,   u"gnome-terminal"_s,
            u"featherpad"_s,     u"abiword"_s,          u"gtk3-password"_s};
}

// Where a program would hand over to an instance that already runs, a flag or a profile of its own
// keeps it apart, so that the started process is the one that stop() ends and no state of the
// user's is touched through it. The terminals' sh -c takes the argument behind the script as $0,
// which spares quoting the path inside the script.
Launch Catalogue::launch(const QString &name) const {
    const QString &dir = m_dir;
    const bool wayland = m_session == Session::wayland;
    // Asks the toolkits for their accessibility bridge, and overrides an inherited NO_AT_BRIDGE;
    // without the bridge the AT-SPI helpers would find no text to read.
    const QStringList a11y{u"GNOME_ACCESSIBILITY=1"_s, u"NO_AT_BRIDGE=0"_s};
    // Chromium builds the accessibility tree of a page on demand, so it is forced here. The basic
    // password store keeps a keyring prompt from taking the focus.
    QStringList chromium{u"--no-sandbox"_s, u"--force-renderer-accessibility"_s,
                         u"--no-first-run"_s, u"--password-store=basic"_s, u"--disable-gpu"_s,
                         u"--user-data-dir="_s + dir + u"/chromium"_s};
    if (wayland)
        chromium << u"--ozone-platform=wayland"_s;
    const QStringList firefox{u"--new-instance"_s, u"--profile"_s, dir + u"/firefox"_s};
    const QStringList firefoxEnvironment =
        wayland ? a11y + QStringList{u"MOZ_ENABLE_WAYLAND=1"_s} : a11y;
    const QStringList office = a11y + QStringList{u"SAL_USE_VCLPLUGIN=gtk3"_s};
    const QString page = u"file://"_s + dir + u"/field.html"_s;
    const QString passwordPage = u"file://"_s + dir + u"/password.html"_s;

    if (name == u"gedit"_s)
        return {u"gedit"_s, {u"-s"_s, dir + u"/gedit.txt"_s}, a11y};
    if (name == u"mousepad"_s)
        return {u"mousepad"_s, {u"--disable-server"_s, dir + u"/mousepad.txt"_s}, a11y};
    if (name == u"gnome-text-editor"_s)
        return {u"gnome-text-editor"_s, {u"--standalone"_s, dir + u"/gte.txt"_s}, a11y};
    if (name == u"chromium"_s)
        return {u"chromium"_s, chromium + QStringList{page}, a11y};
    if (name == u"chromium-editable"_s)
        return {u"chromium"_s, chromium + QStringList{u"file://"_s + dir + u"/editable.html"_s},
                a11y};
    if (name == u"chromium-password"_s)
        return {u"chromium"_s, chromium + QStringList{passwordPage}, a11y};
    if (name == u"firefox"_s)
        return {u"firefox-esr"_s, firefox + QStringList{page}, firefoxEnvironment};
    if (name == u"firefox-password"_s)
        return {u"firefox-esr"_s, firefox + QStringList{passwordPage}, firefoxEnvironment};
    if (name == u"writer"_s)
        return {u"soffice"_s,
                {u"--writer"_s, u"--norestore"_s, u"--nologo"_s,
                 u"-env:UserInstallation=file://"_s + dir + u"/lo"_s},
                office};
    // A profile apart from Writer's, since LibreOffice locks a profile to one running instance.
    if (name == u"calc"_s)
        return {u"soffice"_s,
                {u"--calc"_s, u"--norestore"_s, u"--nologo"_s,
                 u"-env:UserInstallation=file://"_s + dir + u"/lo-calc"_s},
                office};
    // The terminals type into a file through cat; their paste chord is Ctrl+Shift+V.
    if (name == u"xfce4-terminal"_s)
        return {u"xfce4-terminal"_s,
                {u"--disable-server"_s, u"-x"_s, u"sh"_s, u"-c"_s,
                 u"stty -echoctl; exec cat > \"$0\""_s, dir + u"/terminal.txt"_s},
                a11y + QStringList{u"XDG_CONFIG_HOME="_s + dir + u"/config"_s}};
    // Its server is started on its own: a test bus activates no services, and the client gives
    // up when the server's name is not on the bus yet.
    if (name == u"gnome-terminal"_s)
        return {u"sh"_s,
                {u"-c"_s,
                 u"/usr/libexec/gnome-terminal-server --app-id org.lanternpost.T & "
                 u"gdbus wait --session --timeout 60 org.lanternpost.T && "
                 u"exec gnome-terminal --app-id org.lanternpost.T --wait "
                 u"-- sh -c 'stty -echoctl; exec cat > \"$0\"' \"$0\""_s,
                 dir + u"/gnome-terminal.txt"_s},
                a11y};
    if (name == u"featherpad"_s)
        return {u"featherpad"_s, {u"--standalone"_s, dir + u"/featherpad.txt"_s}, a11y};
    if (name == u"abiword"_s)
        return {u"abiword"_s, {dir + u"/abiword.txt"_s}, a11y};
    if (name == u"gtk3-password"_s)
        return {u"/usr/bin/python3"_s, {script("gtk_targets.py"), u"password"_s}, a11y};
    return {};
}

// True once the process runs, which says nothing about its window: waitForFocus is there for that.
// Its standard output is dropped; its errors go to errorFile, or to this process's own when that
// is empty.
bool Application::start(const Launch &launch, Session session, const QString &errorFile) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The session's own platform, not the one this process was given.
    if (session == Session::wayland)
        environment.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
    else
        environment.remove(u"QT_QPA_PLATFORM"_s);
    // Split at the first "=" only: "A=b=c" sets A to "b=c". These come last and so win over the
    // inherited environment.
    for (const QString &pair : launch.environment)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    if (errorFile.isEmpty())
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        m_process.setStandardErrorFile(errorFile);
    m_process.start(launch.program, launch.arguments);
    return m_process.waitForStarted(10000);
}

// Asks the whole tree to end, gives it up to 8 s, and kills what is left. Without a running
// process it does nothing, so it can be called again.
void Application::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    const pid_t pid = pid_t(m_process.processId());
    // Collected before the first signal: once a parent has ended, its children belong to another
    // process and the walk from pid would miss them.
    const QList<pid_t> all = descendants(pid) << pid;
    // A stopped process acts on SIGTERM only when it runs again, hence SIGCONT as well.
    for (const pid_t p : all) {
        ::kill(p, SIGCONT);
        ::kill(p, SIGTERM);
    }
    QDeadlineTimer deadline(8000);
    // The short wait paces the loop and also collects the direct child, which would otherwise stay
    // a zombie.
    while (std::any_of(all.begin(), all.end(), alive) && !deadline.hasExpired())
        m_process.waitForFinished(50);
    for (const pid_t p : all)
        if (alive(p))
            ::kill(p, SIGKILL);
    m_process.waitForFinished(3000);
}

// A time-out or output that is no JSON object gives an empty object, so callers see missing keys
// and not an error of its own kind.
QJsonObject readFocused(int timeoutMs, qint64 pid) {
    QProcess reader;
    reader.start(u"/usr/bin/python3"_s, {script("atspi_text.py"), QString::number(pid)});
    return QJsonDocument::fromJson(outputServing(reader, timeoutMs)).object();
}

// False as well when the helper timed out or its answer has no "pressed".
bool pressButton(const QString &name, int timeoutMs, qint64 pid) {
    QProcess presser;
    presser.start(u"/usr/bin/python3"_s, {script("atspi_press.py"), QString::number(pid), name});
    return QJsonDocument::fromJson(outputServing(presser, timeoutMs))
        .object()
        .value(u"pressed"_s)
        .toBool();
}

// Drops U+FEFF and outer white space, so an expected text must not begin or end with a space or
// line break. An empty field gives an empty string, which keeps it apart from a failed read with
// its bracketed words.
QString textOf(const QJsonObject &focused) {
    const QJsonValue text = focused.value(u"text"_s);
    return text.isString() ? text.toString().remove(QChar(0xfeff)).trimmed()
                           : u"(no text read)"_s;
}

// Turns the event loop until the refresh has reported back, for at most 3 s, and then answers with
// what the Workspace knows.
std::optional<RunningApplication> frontmostNow(Workspace &workspace) {
    bool refreshed = false;
    workspace.refresh([&refreshed] { refreshed = true; });
    waitUntil(3000, [&refreshed] { return refreshed; }, 5);
    return workspace.frontmostApplication();
}

// Asks anew on each round for the application in front and then for its focused element, and
// leaves the verdict to accept.
bool waitForFocus(Workspace &workspace, Accessibility &accessibility, int timeoutMs,
                  const std::function<bool(const FocusedElement &)> &accept, int intervalMs) {
    return waitUntil(
        timeoutMs,
        [&] {
            const std::optional<RunningApplication> front = frontmostNow(workspace);
            // This process's own window in front is not the application under test, so the wait
            // goes on.
            if (!front || front->processId == QCoreApplication::applicationPid())
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(accessibility, front->processId);
            return element && accept(*element);
        },
        intervalMs);
}

UserClipboard::UserClipboard(Session session) : m_session(session) {}

QByteArray UserClipboard::content(Held held) {
    return held == Held::text ? QByteArray("what the user copied") : pngBytes();
}

// Takes the clipboard in the user's place and returns true only when the content has been read
// back unchanged, since a helper that has started need not own the clipboard yet. What an earlier
// hold() left behind is released first. On failure *why, if given, tells how far it came.
bool UserClipboard::hold(Held held, int timeoutMs, QString *why) {
    release();
    const QByteArray bytes = content(held);
    if (m_session == Session::wayland) {
        // wl-copy gives up when another client takes the focus meanwhile: tried until the
        // content reads back. The type is named, as an application names it.
        const QString type = held == Held::text ? u"text/plain;charset=utf-8"_s : u"image/png"_s;
        int tries = 0;
        const bool taken = waitUntil(
            timeoutMs,
            [&] {
                ++tries;
                QProcess copy;
                // wl-copy leaves a process in the background that serves the content; its standard
                // output does not go into a pipe of ours.
                copy.setStandardOutputFile(QProcess::nullDevice());
                copy.start(u"wl-copy"_s, {u"--type"_s, type});
                copy.write(bytes);
                copy.closeWriteChannel();
                if (!copy.waitForFinished(5000)) {
                    copy.kill();
                    copy.waitForFinished(1000);
                    return false;
                }
                return read(held) == bytes;
            },
            200);
        if (!taken && why)
            *why = u"wl-copy's %1 never read back (%2 tries)"_s.arg(type).arg(tries);
        return taken;
    }
    // An owner of its own, serving what the user copied from a file while it runs.
    static int files = 0;
    // Process id and counter keep test runs side by side and successive holds apart:
    // qc-held-4711-1, then qc-held-4711-2.
    m_file = QDir::temp().filePath(
        u"qc-held-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(++files));
    writeFile(m_file, bytes);
    const QString target = held == Held::text ? u"UTF8_STRING"_s : u"image/png"_s;
    // With -quiet xclip stays in the foreground, so m_owner is the clipboard's owner itself and
    // release() can end it by killing it.
    m_owner.start(u"xclip"_s, {u"-quiet"_s, u"-selection"_s, u"clipboard"_s, u"-t"_s, target,
                               u"-i"_s, m_file});
    if (!m_owner.waitForStarted()) {
        if (why)
            *why = u"xclip did not start"_s;
        return false;
    }
    QByteArray seen;
    int reads = 0;
    if (waitUntil(timeoutMs, [&] {
            ++reads;
            seen = read(held);
            return seen == bytes;
        }))
        return true;
    // Tells an owner that is gone from one that runs but serves something else.
    if (why)
        *why = u"after %1 reads the last read %2 bytes, the owner %3"_s.arg(reads)
                   .arg(seen.size())
                   .arg(m_owner.state() == QProcess::Running
                            ? u"running"_s
                            : u"gone (exit %1)"_s.arg(m_owner.exitCode()));
    return false;
}

// The content as another application would get it, empty when the helper fails or takes longer
// than 5 s.
QByteArray UserClipboard::read(Held held, QString *error) {
    QProcess reader;
    if (m_session == Session::wayland)
        reader.start(u"wl-paste"_s, {u"--no-newline"_s, u"--type"_s,
                                     held == Held::text ? u"text/plain"_s : u"image/png"_s});
    else
        reader.start(u"xclip"_s, {u"-o"_s, u"-selection"_s, u"clipboard"_s, u"-t"_s,
                                  held == Held::text ? u"UTF8_STRING"_s : u"image/png"_s});
    // We may be the owner that it asks.
    const QByteArray out = outputServing(reader, 5000);
    // Set on each call, so that a good read clears the message of a failed one before it; kept()
    // polls with one and the same string.
    if (error)
        *error = reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0
                     ? QString()
                     : QString::fromLocal8Bit(reader.readAllStandardError().trimmed());
    return out;
}

// Ends the X11 owner before its file is removed. hold() sets neither under Wayland, where this
// does nothing; a second call does nothing either.
void UserClipboard::release() {
    if (m_owner.state() != QProcess::NotRunning) {
        m_owner.kill();
        m_owner.waitForFinished();
    }
    if (!m_file.isEmpty()) {
        QFile::remove(m_file);
        m_file.clear();
    }
}

// The clock runs from here on, so that budget() has a valid time even before start().
Row::Row(Session session, qint64 budgetMs, Delivery delivery)
    : m_session(session), m_budgetMs(budgetMs), m_delivery(std::move(delivery)),
      m_clipboard(session) {
    m_clock.start();
}

void Row::start() {
    m_clock.restart();
    m_step.clear();
}

// The wanted time, cut to what the row has left: with a budget of 60000 ms and 55000 gone, a wish
// for 10000 gives 5000. Once all is spent it gives 0, with which waitUntil still checks once.
int Row::budget(qint64 wantedMs) const {
    return int(std::clamp<qint64>(m_budgetMs - m_clock.elapsed(), 0, wantedMs));
}

void Row::step(const QString &what) {
    m_step = what;
    note(what);
}

void Row::note(const QString &what) const {
    qInfo("[%.1f s] %s", double(m_clock.elapsed()) / 1000.0, qPrintable(what));
}

// Reads, for example: at step "Left and BackSpace" (12.3 s): Left refused.
QString Row::failed(const QString &detail) const {
    return u"at step \"%1\" (%2 s): %3"_s.arg(m_step)
        .arg(double(m_clock.elapsed()) / 1000.0, 0, 'f', 1)
        .arg(detail);
}

// Saves the whole screen, only under X11 and when QC_APPS_SHOTS names a directory. Slashes and
// colons in the data tag or the name become dashes, so that the result stays one file name.
void Row::shot(const QString &name) const {
    const QString dir = qEnvironmentVariable("QC_APPS_SHOTS");
    if (dir.isEmpty() || m_session != Session::x11 || !QGuiApplication::primaryScreen())
        return;
    QString file = QString::fromLatin1(QTest::currentDataTag()) + u' ' + name + u".png"_s;
    file.replace(u'/', u'-').replace(u':', u'-');
    file = QDir(dir).filePath(file);
    QGuiApplication::primaryScreen()->grabWindow(0).save(file);
}

// Repeats a refusal only when its message is listed in m_delivery.retried, as any other is an
// answer that the test has to see. At most four attempts with 2 s between them, fewer when the
// row's time is used up; the last outcome is returned.
template <typename Deliver>
DeliveryOutcome Row::delivered(const QString &what, Deliver deliver) {
    DeliveryOutcome outcome;
    for (int attempt = 1;; ++attempt) {
        outcome = deliver();
        note(u"%1 %2: %3"_s.arg(what, outcome.success ? u"(success)"_s : u"(REFUSED)"_s,
                                outcome.message));
        if (outcome.success || !m_delivery.retried.contains(outcome.message) || attempt == 4 ||
            !budget(1))
            return outcome;
        // A moment for the application to catch up with what it was asked.
        QTest::qWait(2000);
    }
}

DeliveryOutcome Row::text(const QString &text) {
    return delivered(u"text"_s, [&] { return m_delivery.text(text); });
}

DeliveryOutcome Row::key(RemoteKey key) {
    return delivered(u"key "_s + key.displayName(), [&] { return m_delivery.key(key); });
}

// Reads until the focused text equals expected and returns the last text seen, so that the
// caller's QCOMPARE shows both sides on a mismatch.
QString Row::readBack(const QString &expected, int timeoutMs) {
    QString seen = u"(nothing read)"_s;
    QElapsedTimer clock;
    clock.start();
    const int bound = budget(timeoutMs);
    const bool same = waitUntil(bound, [&] {
        // Each read gets the time left, but no less than 1 s and no more than 10 s: of a bound of
        // 30000 ms, 5000 remain after 25000, and after 29500 the read still gets 1000.
        const int left = int(std::max<qint64>(bound - clock.elapsed(), 1000));
        seen = textOf(readFocused(std::min(left, 10000)));
        return seen == expected;
    });
    note(u"read back after %1 ms: %2"_s.arg(clock.elapsed()).arg(
        same ? u"as expected"_s : u"NOT as expected: \""_s + seen + u'"'));
    return seen;
}

// Like readBack, but for the name of the cell under the cursor, such as A1.
QString Row::cursorCell(const QString &expected, int timeoutMs) {
    QString seen = u"(nothing read)"_s;
    waitUntil(budget(timeoutMs), [&] {
        const QJsonValue cell = readFocused(10000).value(u"cell"_s);
        seen = cell.isString() ? cell.toString() : u"(no cell read)"_s;
        return seen == expected;
    });
    note(u"the cursor in %1"_s.arg(seen));
    return seen;
}

// Waits for the delivery side to finish putting the clipboard back; kept() then checks what was
// put back.
bool Row::restored() {
    const bool done = waitUntil(budget(10000), [this] { return !m_delivery.restorePending(); });
    note(done ? u"clipboard restore done"_s : u"clipboard restore STILL PENDING"_s);
    return done;
}

bool Row::hold(Held held) {
    QString why;
    const bool done = m_clipboard.hold(held, budget(20000), &why);
    note(done ? u"the user's %1 on the clipboard"_s.arg(held == Held::text ? u"text"_s : u"image"_s)
              : u"CLIPBOARD NOT HELD: "_s + why);
    return done;
}

// Compares byte for byte with what hold() put there. On a mismatch the log shows the size, the
// first 80 bytes and the helper's error.
bool Row::kept(Held held) {
    // Put back by an owner of ours, which may need a moment to take the clipboard.
    QByteArray seen;
    QString error;
    const QByteArray expected = UserClipboard::content(held);
    // Every 500 ms, since each check starts a helper process.
    const bool same = waitUntil(
        budget(10000), [&] { return (seen = m_clipboard.read(held, &error)) == expected; }, 500);
    note(same ? u"the user's %1 is back"_s.arg(held == Held::text ? u"text"_s : u"image"_s)
              : u"THE CLIPBOARD HOLDS %1 bytes: \"%2\" (%3)"_s.arg(seen.size())
                    .arg(QString::fromUtf8(seen.left(80)), error));
    return same;
}

// A delivery counts only when it succeeded and its receipt is of the kind that this application
// should give. The warning carries the message, which a plain QVERIFY around the call would not
// show.
bool Row::confirmed(const DeliveryOutcome &outcome,
                    const std::function<bool(const DeliveryOutcome &)> &receipt,
                    const QString &what) {
    if (outcome.success && receipt(outcome))
        return true;
    qWarning("%s", qPrintable(failed(what + u": "_s + outcome.message)));
    return false;
}

// Plays one session in a text field and keeps in expected what the field must read after each
// step. QVERIFY and QCOMPARE leave only this function when they fail, so a caller that goes on
// afterwards has to ask QTest whether the test has failed.
void Row::editor(const Editor &editor) {
    const QString head = editor.emoji ? u"Hé € 中文 😀 line\n"_s : u"Hé € 中文 line\n"_s;
    const QString dictated = head + u"next"_s;
    step(u"the user's text on the clipboard"_s);
    QVERIFY2(hold(Held::text), qPrintable(failed(u"the clipboard was not held in time"_s)));

    step(u"a text with spaces, non-ASCII characters and a line break"_s);
    QVERIFY(confirmed(text(dictated), editor.receipt, u"the first text"_s));
    QCOMPARE(readBack(dictated), dictated);

    // The keys act on it: Left then BackSpace removes the character before the last.
    // A terminal's line discipline has no cursor keys: BackSpace alone.
    step(u"Left and BackSpace"_s);
    if (!editor.terminal)
        QVERIFY2(key(RemoteKey::left).success, qPrintable(failed(u"Left refused"_s)));
    QVERIFY2(key(RemoteKey::delete_).success, qPrintable(failed(u"BackSpace refused"_s)));
    // Left puts the caret between x and t of "next" and BackSpace takes the x: "net", with the
    // caret before the t. In a terminal BackSpace takes the t: "nex".
    const QString afterKeys = head + (editor.terminal ? u"nex"_s : u"net"_s);
    QCOMPARE(readBack(afterKeys), afterKeys);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the first text"_s)));
    QVERIFY2(kept(Held::text), qPrintable(failed(u"the user's text is not back"_s)));

    // A key right after a text acts after it (toolkits paste asynchronously), at the caret the
    // keys left, and an image held on the clipboard comes back byte for byte.
    step(u"an image on the clipboard, a text and a key right after it"_s);
    QVERIFY2(hold(Held::image), qPrintable(failed(u"the clipboard was not held in time"_s)));
    QVERIFY(confirmed(text(u" ok"_s), editor.receipt, u"the second text"_s));
    // " ok" goes in before the t, "ne okt", and the BackSpace below takes the k: "ne ot". In a
    // terminal it goes to the end and no key follows.
    QString expected = head + (editor.terminal ? u"nex ok"_s : u"ne ot"_s);
    if (!editor.terminal) {
        QVERIFY2(key(RemoteKey::delete_).success, qPrintable(failed(u"BackSpace refused"_s)));
        QCOMPARE(readBack(expected), expected);
    }
    // Without this check the five texts may start while a restore is pending; the image is then
    // checked only at the end.
    if (editor.imageBetween) {
        QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the second text"_s)));
        QVERIFY2(kept(Held::image), qPrintable(failed(u"the user's image is not back"_s)));
    }

    // Five texts more, one after another, each where the last left the caret; the receipt's
    // time measured from the call to the answer.
    step(u"five texts more"_s);
    QList<qint64> took;
    for (int i = 1; i <= 5; ++i) {
        const QString more = u" %1ü"_s.arg(i) + (editor.emoji ? u"😀"_s : QString());
        QElapsedTimer clock;
        clock.start();
        const DeliveryOutcome outcome = text(more);
        // Includes the pauses of delivered() when an attempt was repeated.
        took << clock.elapsed();
        QVERIFY(confirmed(outcome, editor.receipt, u"text %1 of 5"_s.arg(i)));
        // A terminal appends. Elsewhere the caret still stands before the last t, so the text goes
        // in one place before the end: "ne ot" becomes "ne o 1üt".
        if (editor.terminal)
            expected += more;
        else
            expected.insert(expected.size() - 1, more);
    }
    QCOMPARE(readBack(expected), expected);
    shot(u"end"_s);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the five texts"_s)));
    QVERIFY2(kept(Held::image), qPrintable(failed(u"the user's image is not back"_s)));
    // Sorted, the third of five values is the median, which one slow receipt does not move.
    std::sort(took.begin(), took.end());
    qInfo("%s: receipt after %lld ms (median of 5 texts)", QTest::currentDataTag(), took.at(2));
}

// Plays one session in a spreadsheet that starts empty: texts fill A1 to A7, then the dialog that
// deletes a cell's content has to refuse both text and key, and the emptied A7 takes a last text.
// The steps build on each other through the cursor's place. A failed check leaves only this
// function.
void Row::sheet(const Sheet &sheet) {
    // The sheet itself has the focus, its cursor in the first cell. A line with spaces and
    // non-ASCII characters goes there (a text of several lines would open the text import
    // dialog).
    step(u"the cursor in A1, the user's text on the clipboard"_s);
    QCOMPARE(cursorCell(u"A1"_s), u"A1"_s);
    QVERIFY2(hold(Held::text), qPrintable(failed(u"the clipboard was not held in time"_s)));
    step(u"a line into A1"_s);
    const QString line = sheet.emoji ? u"Hé € 中文 😀 line"_s : u"Hé € 中文 line"_s;
    QVERIFY(confirmed(text(line), sheet.receipt, u"the first text"_s));
    QCOMPARE(readBack(line), line);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the first text"_s)));
    QVERIFY2(kept(Held::text), qPrintable(failed(u"the user's text is not back"_s)));

    // Return moves the cursor a row down; the next text goes there and the first stays.
    step(u"Return, and a line into A2 with an image held"_s);
    QVERIFY2(key(RemoteKey::enter).success, qPrintable(failed(u"Return refused"_s)));
    QCOMPARE(cursorCell(u"A2"_s), u"A2"_s);
    QVERIFY2(hold(Held::image), qPrintable(failed(u"the clipboard was not held in time"_s)));
    QVERIFY(confirmed(text(u"ok ü"_s), sheet.receipt, u"the second text"_s));
    QCOMPARE(readBack(u"ok ü"_s), u"ok ü"_s);
    // readBack sees just the focused cell; "cells" gives the texts by cell name, so that A1 can be
    // checked with the cursor in A2.
    QJsonObject cells = readFocused().value(u"cells"_s).toObject();
    QCOMPARE(cells.value(u"A1"_s).toString().remove(QChar(0xfeff)), line);

    QCOMPARE(cells.value(u"A2"_s).toString(), u"ok ü"_s);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the second text"_s)));
    QVERIFY2(kept(Held::image), qPrintable(failed(u"the user's image is not back"_s)));

    // Five lines more down the column, each followed by Return at once, as a user dictating a
    // list would: the key acts after its text.
    step(u"five lines more, Return after each"_s);
    QList<qint64> took;
    QStringList lines;
    for (int i = 1; i <= 5; ++i) {
        QVERIFY2(key(RemoteKey::enter).success, qPrintable(failed(u"Return refused"_s)));
        lines << u"line %1 ü"_s.arg(i) + (sheet.emoji ? u" 😀"_s : QString());
        QElapsedTimer clock;
        clock.start();
        const DeliveryOutcome outcome = text(lines.last());
        took << clock.elapsed();
        QVERIFY(confirmed(outcome, sheet.receipt, u"text %1 of 5"_s.arg(i)));
    }
    QCOMPARE(readBack(lines.last()), lines.last());
    QCOMPARE(cursorCell(u"A7"_s), u"A7"_s);
    cells = readFocused().value(u"cells"_s).toObject();
    for (int i = 0; i < 5; ++i) {
        // Here i counts from 0: lines.at(0) belongs in A3 and lines.at(4) in A7.
        const QString name = u"A%1"_s.arg(i + 3);
        QVERIFY2(cells.value(name).toString().remove(QChar(0xfeff)) == lines.at(i),
                 qPrintable(failed(name + u" reads \""_s + cells.value(name).toString() + u'"')));
    }
    // The first Return of the loop was pressed on A2 right after its text and must have left it as
    // it was.
    QCOMPARE(cells.value(u"A2"_s).toString(), u"ok ü"_s);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the five texts"_s)));
    QVERIFY2(kept(Held::image), qPrintable(failed(u"the user's image is not back"_s)));
    std::sort(took.begin(), took.end());
    qInfo("%s: receipt after %lld ms (median of 5 texts)", QTest::currentDataTag(), took.at(2));

    // The arrows move the cell cursor; the cell under it reads its own text.
    step(u"Right, then Left back onto A7"_s);
    QVERIFY2(key(RemoteKey::right).success, qPrintable(failed(u"Right refused"_s)));
    QCOMPARE(cursorCell(u"B7"_s), u"B7"_s);
    QVERIFY2(key(RemoteKey::left).success, qPrintable(failed(u"Left refused"_s)));
    QCOMPARE(cursorCell(u"A7"_s), u"A7"_s);
    QCOMPARE(readBack(lines.last()), lines.last());

    // BackSpace on a cell not being edited opens the "Delete Contents" dialog. A text meanwhile
    // finds no field there: refused, nothing typed, the user's image left alone.
    step(u"BackSpace: the Delete Contents dialog"_s);
    QVERIFY2(key(RemoteKey::delete_).success, qPrintable(failed(u"BackSpace refused"_s)));
    QString role;
    // An empty role is a failed read and not yet the dialog; only a role other than the sheet's
    // "table" ends the wait.
    QVERIFY2(waitUntil(budget(30000),
                       [&] {
                           role = readFocused(10000).value(u"role"_s).toString();
                           return !role.isEmpty() && role != u"table"_s;
                       }),
             qPrintable(failed(u"the focus stayed on the "_s + role)));
    step(u"the dialog's %1 has the focus"_s.arg(role));
    shot(u"dialog"_s);
    const DeliveryOutcome refused = text(u"must not appear"_s);
    QVERIFY2(!refused.success, qPrintable(failed(u"a text into the dialog: "_s + refused.message)));
    if (!sheet.refusedInDialog.isEmpty())
        QCOMPARE(refused.message, sheet.refusedInDialog);
    // A pending restore would mean that the clipboard was borrowed for a text that was never to be
    // typed.
    QVERIFY2(!m_delivery.restorePending(),
             qPrintable(failed(u"the refused text touched the clipboard"_s)));
    // The phone's keys find no field there either: the user answers the dialog at the desktop.
    const DeliveryOutcome enter = key(RemoteKey::enter);
    QVERIFY2(!enter.success, qPrintable(failed(u"Return into the dialog: "_s + enter.message)));
    if (!sheet.refusedInDialog.isEmpty())
        QCOMPARE(enter.message, sheet.refusedInDialog);

    // Its OK empties the cell. The sheet's cell keeps telling its old text until the cursor
    // leaves it: Up and Down before reading.
    step(u"OK pressed at the desktop"_s);
    // Pressed by the accessibility helper and not through m_delivery, whose keys have just been
    // refused here.
    QVERIFY2(pressButton(u"OK"_s, budget(20000)), qPrintable(failed(u"no OK button pressed"_s)));
    // The dialog takes a moment to close; the cursor keys below need the focus back on the sheet.
    QVERIFY2(waitUntil(budget(30000),
                       [&] {
                           role = readFocused(10000).value(u"role"_s).toString();
                           return role == u"table"_s;
                       }),
             qPrintable(failed(u"the focus is on the "_s + role)));
    QCOMPARE(cursorCell(u"A7"_s), u"A7"_s);
    QVERIFY2(key(RemoteKey::up).success, qPrintable(failed(u"Up refused"_s)));
    QCOMPARE(cursorCell(u"A6"_s), u"A6"_s);
    QVERIFY2(key(RemoteKey::down).success, qPrintable(failed(u"Down refused"_s)));
    QCOMPARE(cursorCell(u"A7"_s), u"A7"_s);
    // An empty text has to be read for this to hold: a failed read gives "(no text read)" and does
    // not match.
    QCOMPARE(readBack(QString()), QString());
    cells = readFocused().value(u"cells"_s).toObject();
    // The emptied cell has to be missing from "cells", not present with an empty text.
    QVERIFY2(!cells.contains(u"A7"_s), qPrintable(failed(u"A7 still reads "_s + cells.value(u"A7"_s).toString())));
    // lines.at(3) was written to A6, so the deletion and the way up and down have left the
    // neighbour alone.
    QCOMPARE(cells.value(u"A6"_s).toString().remove(QChar(0xfeff)), lines.at(3));

    // The emptied cell takes the next text; the user's image is still there.
    step(u"a text into the emptied cell"_s);
    // After the dialog another kind of receipt may be right; a sheet that sets none is held to its
    // usual one.
    QVERIFY(confirmed(text(u"again"_s),
                      sheet.receiptAfterDialog ? sheet.receiptAfterDialog : sheet.receipt,
                      u"the text after the dialog"_s));
    QCOMPARE(readBack(u"again"_s), u"again"_s);
    shot(u"end"_s);
    QVERIFY2(restored(), qPrintable(failed(u"the restore still pending after the last text"_s)));
    // Nothing has called hold() since the text into A2, so the same image must have come through
    // every delivery and the dialog after it.
    QVERIFY2(kept(Held::image), qPrintable(failed(u"the user's image is not back"_s)));
}

} // namespace realapps
