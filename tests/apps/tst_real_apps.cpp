#include "DeliverNow.h"
#include "DesktopEntryNames.h"
#include "L10n.h"
#include "QtClipboardPasteboard.h"
#include "Scheduler.h"
#include "SessionLock.h"
#include "TextInjector.h"
#include "X11Desktop.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// What the user had copied before the dictation.
enum class Held { text, image };

// One application from the distribution, started on its own under scripts/with-x11.
struct App {
    QString program;
    QStringList arguments;
    QStringList environment = {}; // KEY=VALUE added to the test's own
    // The role (or subrole) of the field that must have the focus before the dictation:
    // browsers focus their address bar first and the page's field a moment later.
    QString focusedRole = {};
    bool terminal = false; // reads a line discipline: no cursor keys
    bool password = false; // its focused field is a password field
    bool hidesField = false; // draws its own text, shown to nobody
    bool sheet = false; // a spreadsheet: a line per cell, Return moves down a row
    // The focused element's role as the reader names it, where the wait for the field must
    // see it (the role column of the port cannot tell a drawn surface).
    QString readerRole = {};
};

const QString dictated = u"Hé € 中文 line\nnext"_s;

QByteArray pngBytes() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(App)

// Dictation into applications that nobody here wrote (GTK 3, GTK 4, browsers, an office suite,
// a terminal), through the real desktop back ends, one application at a time.
class tst_RealApps final : public QObject {
    Q_OBJECT

private:
    X11Desktop m_desktop;
    QtScheduler m_scheduler;
    TextInjector m_injector{m_desktop.workspace, m_desktop.accessibility, m_desktop.secureInput,
                            m_desktop.keyEvents, m_desktop.pasteboard, m_scheduler};
    QTemporaryDir m_files;
    QProcess m_app;
    QProcess m_clipboardOwner;
    int m_run = 0;
    // Every wait of a row draws on one budget, well under the row's ctest time limit (300 s):
    // a row that runs out of time says at which step, instead of being killed in silence.
    static constexpr qint64 rowBudgetMs = 180000;
    QElapsedTimer m_rowClock;

    static QString script(const char *name) {
        return QStringLiteral(QC_APPS_SCRIPTS) + u'/' + QString::fromLatin1(name);
    }

    // A wait of at most wantedMs, cut to what is left of the row's budget.
    int budget(qint64 wantedMs) const {
        return int(std::clamp<qint64>(rowBudgetMs - m_rowClock.elapsed(), 0, wantedMs));
    }

    // Where the row is, so that a failure on a loaded machine tells how far it got.
    void step(const QString &what) const {
        qInfo("[%.1f s] %s", double(m_rowClock.elapsed()) / 1000.0, qPrintable(what));
    }

    // Calls check until it returns true or timeoutMs have passed on the clock (not in steps:
    // a check that takes long itself must not stretch the wait); at least once.
    template <typename Check>
    static bool waitUntil(int timeoutMs, Check check) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (check())
                return true;
            if (clock.elapsed() >= timeoutMs)
                return false;
            QTest::qWait(100);
        }
    }

    // The focused element of the application as its accessibility tree tells it, empty when
    // the reader takes longer than timeoutMs.
    // The application may be asking us meanwhile for the text being pasted, and gives up when
    // we do not answer.
    QJsonObject readFocused(int timeoutMs = 20000) {
        QProcess reader;
        reader.start(u"/usr/bin/python3"_s, {script("atspi_text.py"), u"0"_s});
        return QJsonDocument::fromJson(outputServing(reader, timeoutMs)).object();
    }

    // Waits (at most timeoutMs of the row's budget) until the focused field reads expected,
    // and returns the last text read, for the caller to compare.
    QString readBack(const QString &expected, int timeoutMs = 30000) {
        QString seen = u"(nothing read)"_s;
        QElapsedTimer clock;
        clock.start();
        const int bound = budget(timeoutMs);
        waitUntil(bound, [&] {
            const int left = int(std::max<qint64>(bound - clock.elapsed(), 1000));
            const QJsonValue text = readFocused(std::min(left, 10000)).value(u"text"_s);
            seen = text.isString() ? text.toString().trimmed() : u"(no text read)"_s;
            return seen == expected;
        });
        step(u"read back after %1 ms: %2"_s.arg(clock.elapsed()).arg(seen == expected
                                                                      ? u"as expected"_s
                                                                      : u"NOT as expected"_s));
        return seen;
    }

    // Waits (at most timeoutMs of the row's budget) until the cursor of the focused sheet
    // stands in the cell named expected, and returns the last cell read.
    QString cursorCell(const QString &expected, int timeoutMs = 30000) {
        QString seen = u"(nothing read)"_s;
        waitUntil(budget(timeoutMs), [&] {
            const QJsonValue cell = readFocused(10000).value(u"cell"_s);
            seen = cell.isString() ? cell.toString() : u"(no cell read)"_s;
            return seen == expected;
        });
        step(u"the cursor in %1"_s.arg(seen));
        return seen;
    }

    // Waits until the clipboard has been put back after the last paste.
    bool restored() {
        const bool done = waitUntil(budget(10000), [this] { return !m_injector.restorePending(); });
        step(done ? u"clipboard restore done"_s : u"clipboard restore STILL PENDING"_s);
        return done;
    }

    // Waits until the application has a focused field whose text the reader can see.
    bool waitForField(int timeoutMs, const QString &role = {}) {
        const bool seen = waitUntil(budget(timeoutMs), [&] {
            const std::optional<RunningApplication> front =
                m_desktop.workspace.frontmostApplication();
            if (!front || front->processId == QCoreApplication::applicationPid())
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, front->processId);
            if (element && !role.isEmpty())
                return element->role == role || element->subrole == role;
            return element && (element->selectedTextSettable || !element->role.isEmpty() ||
                               !element->subrole.isEmpty());
        });
        step(seen ? u"field seen"_s : u"NO FIELD SEEN"_s);
        return seen;
    }

    // Starts a clipboard owner of its own holding what the user copied, and waits until
    // others read it there. False (with the reason printed) when that does not come in time.
    [[nodiscard]] bool holdOnClipboard(Held held) {
        stopClipboardOwner();
        const QString file = m_files.filePath(u"held-%1"_s.arg(++m_run));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        const QByteArray bytes = held == Held::text ? QByteArray("what the user copied") : pngBytes();
        out.write(bytes);
        out.close();
        const char *target = held == Held::text ? "UTF8_STRING" : "image/png";
        m_clipboardOwner.start(u"xclip"_s, {u"-quiet"_s, u"-selection"_s, u"clipboard"_s,
                                            u"-t"_s, QString::fromLatin1(target), u"-i"_s, file});
        if (!m_clipboardOwner.waitForStarted()) {
            step(u"xclip did not start"_s);
            return false;
        }
        QByteArray seen;
        QByteArray error;
        int reads = 0;
        const bool taken = waitUntil(budget(20000), [&] {
            ++reads;
            seen = xclipOut(target, &error);
            return seen == bytes;
        });
        if (taken) {
            step(u"clipboard held (%1)"_s.arg(QLatin1StringView(target)));
            return true;
        }
        step(u"CLIPBOARD NOT HELD (%1) after %2 reads: the last read %3 bytes (%4), the owner %5"_s
                 .arg(QLatin1StringView(target))
                 .arg(reads)
                 .arg(seen.size())
                 .arg(QString::fromLocal8Bit(error.trimmed()))
                 .arg(m_clipboardOwner.state() == QProcess::Running
                          ? u"running"_s
                          : u"gone (exit %1)"_s.arg(m_clipboardOwner.exitCode())));
        return false;
    }

    // The clipboard's content in target as another application reads it; error: what xclip
    // said about it.
    static QByteArray xclipOut(const char *target, QByteArray *error = nullptr) {
        QProcess xclip;
        xclip.start(u"xclip"_s, {u"-o"_s, u"-selection"_s, u"clipboard"_s, u"-t"_s,
                                 QString::fromLatin1(target)});
        // We may be the owner that xclip asks.
        const QByteArray out = outputServing(xclip, 5000);
        if (error)
            *error = xclip.state() == QProcess::NotRunning && xclip.exitStatus() == QProcess::NormalExit
                         ? xclip.readAllStandardError()
                         : QByteArray("timed out");
        return out;
    }

    // The standard output of process once it ends (empty when it takes longer than timeoutMs),
    // with this test's event loop running meanwhile, so that the clipboard we may own is served.
    // The event loop may be the one to hear that the process ended: waitForFinished is false
    // from then on.
    static QByteArray outputServing(QProcess &process, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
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

    // One delivery, its receipt printed. A loaded machine can slow an application past the
    // bound on reading its focused field: that refusal (nothing was typed) is tried again a
    // moment later, as the user would, a few times.
    template <typename Deliver>
    DeliveryOutcome delivered(const QString &what, Deliver deliver) {
        const QString unread = L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s);
        DeliveryOutcome outcome;
        for (int attempt = 1;; ++attempt) {
            outcome = deliver();
            step(u"%1 %2: %3"_s.arg(what, outcome.success ? u"(success)"_s : u"(REFUSED)"_s,
                                    outcome.message));
            if (outcome.success || outcome.message != unread || attempt == 4 || !budget(1))
                return outcome;
            // A moment for the application to catch up with what it was asked.
            QTest::qWait(2000);
        }
    }
    DeliveryOutcome pasted(const QString &text) {
        return delivered(u"pasted"_s, [&] { return pasteNow(m_injector, text); });
    }
    DeliveryOutcome keyed(RemoteKey key) {
        return delivered(u"key "_s + key.displayName(),
                         [&] { return sendKeyNow(m_injector, key); });
    }

    void stopClipboardOwner() {
        if (m_clipboardOwner.state() != QProcess::NotRunning) {
            m_clipboardOwner.kill();
            m_clipboardOwner.waitForFinished();
        }
    }

    void stopApp() {
        if (m_app.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_app.processId()), SIGCONT);
        m_app.terminate();
        if (!m_app.waitForFinished(5000)) {
            m_app.kill();
            m_app.waitForFinished();
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_files.isValid(), "no temporary folder");
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/with-x11");
        // Accessibility on, and the focus followed before any application starts, as the
        // receiver does once the user has switched it on.
        m_injector.requestAccess();
        QTRY_VERIFY_WITH_TIMEOUT(m_injector.isTrusted(), 10000);
    }

    void init() { m_rowClock.start(); }

    void cleanup() {
        stopApp();
        stopClipboardOwner();
        // Bounded by the clock: after a failure QTRY would not wait at all.
        QVERIFY2(waitUntil(10000, [this] { return !m_injector.restorePending(); }),
                 "the clipboard restore still pending at the end of the row");
    }

    void cleanupTestCase() {
        stopApp();
        stopClipboardOwner();
    }

    void dictation_data() {
        QTest::addColumn<App>("app");
        const QString dir = m_files.path();
        const QString html = dir + u"/field.html"_s;
        const QString passwordHtml = dir + u"/password.html"_s;
        QFile page(html);
        page.open(QIODevice::WriteOnly);
        page.write("<!doctype html><meta charset=utf-8><textarea autofocus rows=5></textarea>");
        page.close();
        const QString editableHtml = dir + u"/editable.html"_s;
        QFile editablePage(editableHtml);
        editablePage.open(QIODevice::WriteOnly);
        editablePage.write("<!doctype html><meta charset=utf-8><div contenteditable id=field "
                           "style='min-height:8em'></div><script>field.focus()</script>");
        editablePage.close();
        QFile passwordPage(passwordHtml);
        passwordPage.open(QIODevice::WriteOnly);
        passwordPage.write("<!doctype html><meta charset=utf-8><input type=password autofocus>");
        passwordPage.close();
        QDir(dir).mkpath(u"config/xfce4/terminal"_s);
        QFile terminalrc(dir + u"/config/xfce4/terminal/terminalrc"_s);
        terminalrc.open(QIODevice::WriteOnly);
        terminalrc.write("[Configuration]\nMiscShowUnsafePasteDialog=FALSE\n");
        terminalrc.close();
        for (const char *name : {"gedit.txt", "mousepad.txt", "gte.txt", "featherpad.txt"})
            QFile(dir + u'/' + QString::fromLatin1(name)).open(QIODevice::WriteOnly);

        const QStringList chromium{u"--no-sandbox"_s, u"--force-renderer-accessibility"_s,
                                   u"--no-first-run"_s, u"--password-store=basic"_s,
                                   u"--disable-gpu"_s, u"--user-data-dir="_s + dir + u"/chromium"_s};
        const QStringList firefox{u"--new-instance"_s, u"--profile"_s, dir + u"/firefox"_s};
        QDir(dir).mkpath(u"firefox"_s);
        // No first-run pages: they open in a tab of their own a moment after the start and take
        // the focus from the page's field.
        QFile prefs(dir + u"/firefox/user.js"_s);
        prefs.open(QIODevice::WriteOnly);
        prefs.write("user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                    "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n");
        prefs.close();
        const QStringList a11y{u"GNOME_ACCESSIBILITY=1"_s, u"NO_AT_BRIDGE=0"_s};

        QTest::newRow("GTK 3: gedit")
            << App{.program = u"gedit"_s, .arguments = {u"-s"_s, dir + u"/gedit.txt"_s},
                   .environment = a11y};
        QTest::newRow("GTK 3: mousepad")
            << App{.program = u"mousepad"_s,
                   .arguments = {u"--disable-server"_s, dir + u"/mousepad.txt"_s},
                   .environment = a11y};
        QTest::newRow("GTK 4: gnome-text-editor")
            << App{.program = u"gnome-text-editor"_s,
                   .arguments = {u"--standalone"_s, dir + u"/gte.txt"_s},
                   .environment = a11y};
        QTest::newRow("Chromium: textarea")
            << App{.program = u"chromium"_s,
                   .arguments = chromium + QStringList{u"file://"_s + html},
                   .environment = a11y, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("Chromium: contenteditable")
            << App{.program = u"chromium"_s,
                   .arguments = chromium + QStringList{u"file://"_s + editableHtml},
                   .environment = a11y, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("Firefox: textarea")
            << App{.program = u"firefox-esr"_s,
                   .arguments = firefox + QStringList{u"file://"_s + html},
                   .environment = a11y, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("LibreOffice Writer")
            << App{.program = u"soffice"_s,
                   .arguments = {u"--writer"_s, u"--norestore"_s, u"--nologo"_s,
                                 u"-env:UserInstallation=file://"_s + dir + u"/lo"_s},
                   .environment = a11y + QStringList{u"SAL_USE_VCLPLUGIN=gtk3"_s}};
        // The sheet's table keeps the focus and manages its cells. A pasted text of several
        // lines opens the text import dialog: one line here.
        QTest::newRow("LibreOffice Calc")
            << App{.program = u"soffice"_s,
                   .arguments = {u"--calc"_s, u"--norestore"_s, u"--nologo"_s,
                                 u"-env:UserInstallation=file://"_s + dir + u"/lo-calc"_s},
                   .environment = a11y + QStringList{u"SAL_USE_VCLPLUGIN=gtk3"_s},
                   .sheet = true};
        // A VTE terminal application; its paste chord is Ctrl+Shift+V. Its warning before a
        // paste of several lines is switched off, as a user who dictates would.
        QTest::newRow("VTE terminal: xfce4-terminal")
            << App{.program = u"xfce4-terminal"_s,
                   .arguments = {u"--disable-server"_s, u"-x"_s, u"sh"_s, u"-c"_s,
                                 u"stty -echoctl; exec cat > \"$0\""_s,
                                 dir + u"/terminal.txt"_s},
                   .environment = a11y + QStringList{u"XDG_CONFIG_HOME="_s + dir + u"/config"_s},
                   .focusedRole = u"AXTextArea"_s, .terminal = true};
        // gnome-terminal enables its paste only once it has heard the clipboard's formats.
        // Its server is started on its own: the test bus activates no services; the client
        // gives up when the server's name is not on the bus yet.
        QTest::newRow("VTE terminal: gnome-terminal")
            << App{.program = u"sh"_s,
                   .arguments = {u"-c"_s,
                                 u"/usr/libexec/gnome-terminal-server --app-id org.lanternpost.T & "
                                 u"gdbus wait --session --timeout 60 org.lanternpost.T && "
                                 u"exec gnome-terminal --app-id org.lanternpost.T --wait "
                                 u"-- sh -c 'stty -echoctl; exec cat > \"$0\"' \"$0\""_s,
                                 dir + u"/gnome-terminal.txt"_s},
                   .environment = a11y, .focusedRole = u"AXTextArea"_s, .terminal = true};
        // Qt 5: the text widget and its viewport below it both report the focus.
        QTest::newRow("Qt 5: FeatherPad")
            << App{.program = u"featherpad"_s,
                   .arguments = {u"--standalone"_s, dir + u"/featherpad.txt"_s},
                   .environment = a11y};
        // Editors that draw their own text, shown to no accessibility client.
        QTest::newRow("AbiWord: no field to see")
            << App{.program = u"abiword"_s, .arguments = {dir + u"/abiword.txt"_s},
                   .environment = a11y, .hidesField = true, .readerRole = u"drawing area"_s};
        QTest::newRow("GTK 3: password entry")
            << App{.program = u"/usr/bin/python3"_s,
                   .arguments = {script("gtk_targets.py"), u"password"_s},
                   .environment = a11y, .focusedRole = u"AXSecureTextField"_s, .password = true};
        QTest::newRow("Chromium: password input")
            << App{.program = u"chromium"_s,
                   .arguments = chromium + QStringList{u"file://"_s + passwordHtml},
                   .environment = a11y, .focusedRole = u"AXSecureTextField"_s, .password = true};
        QTest::newRow("Firefox: password input")
            << App{.program = u"firefox-esr"_s,
                   .arguments = firefox + QStringList{u"file://"_s + passwordHtml},
                   .environment = a11y, .focusedRole = u"AXSecureTextField"_s, .password = true};
    }

    void dictation() {
        QFETCH(App, app);
        if (QStandardPaths::findExecutable(app.program).isEmpty())
            QFAIL(qPrintable(app.program + u" is not installed (scripts/install-deps)"_s));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(u"QT_QPA_PLATFORM"_s);
        for (const QString &pair : app.environment)
            environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        m_app.setProcessEnvironment(environment);
        m_app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_app.setStandardOutputFile(QProcess::nullDevice());
        m_app.start(app.program, app.arguments);
        QVERIFY(m_app.waitForStarted());
        step(u"started %1"_s.arg(app.program));
        if (app.hidesField) {
            QString role;
            QVERIFY2(waitUntil(budget(60000),
                               [&] {
                                   role = readFocused(10000).value(u"role"_s).toString();
                                   return role == app.readerRole;
                               }),
                     qPrintable(u"the focused element is \"%1\""_s.arg(role)));
            step(u"field seen"_s);
            QVERIFY2(holdOnClipboard(Held::text), "the clipboard was not held in time");
            const std::optional<RunningApplication> front =
                m_desktop.workspace.frontmostApplication();
            QVERIFY(front && front->localizedName);
            const DeliveryOutcome outcome = pasted(u"must not appear"_s);
            QVERIFY(!outcome.success);
            QCOMPARE(outcome.message,
                     L10n::text(u"%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中"_s,
                                {*front->localizedName}));
            QCOMPARE(xclipOut("UTF8_STRING"), QByteArray("what the user copied"));
            QVERIFY(!m_injector.restorePending());
            return;
        }
        QVERIFY2(waitForField(60000, app.focusedRole),
                 "the application showed no focused field in time");

        if (app.password) {
            QVERIFY2(holdOnClipboard(Held::text), "the clipboard was not held in time");
            const DeliveryOutcome outcome = pasted(u"must not appear"_s);
            QVERIFY(!outcome.success);
            QCOMPARE(outcome.message, L10n::text(u"不操作密码框，请选择普通输入框"_s));
            QVERIFY(!keyed(RemoteKey::left).success);
            // Nothing was typed, and the clipboard was never touched.
            QCOMPARE(xclipOut("UTF8_STRING"), QByteArray("what the user copied"));
            QVERIFY(!m_injector.restorePending());
            return;
        }

        if (app.sheet) {
            // The sheet itself has the focus, its cursor in the first cell. A line with spaces
            // and non-ASCII characters goes there, and the receipt names the application.
            QCOMPARE(cursorCell(u"A1"_s), u"A1"_s);
            QVERIFY2(holdOnClipboard(Held::text), "the clipboard was not held in time");
            const QString line = u"Hé € 中文 line"_s;
            const DeliveryOutcome first = pasted(line);
            QVERIFY2(first.success, qPrintable(first.message));
            QVERIFY2(first.message.contains(u"LibreOffice Calc"_s), qPrintable(first.message));
            QCOMPARE(readBack(line), line);
            QVERIFY2(restored(), "the clipboard restore still pending after the first text");
            QCOMPARE(xclipOut("UTF8_STRING"), QByteArray("what the user copied"));

            // Return moves the cursor a row down; the next text goes there and the first stays.
            QVERIFY(keyed(RemoteKey::enter).success);
            QCOMPARE(cursorCell(u"A2"_s), u"A2"_s);
            QVERIFY2(holdOnClipboard(Held::image), "the clipboard was not held in time");
            const DeliveryOutcome second = pasted(u"ok ü"_s);
            QVERIFY2(second.success, qPrintable(second.message));
            QCOMPARE(readBack(u"ok ü"_s), u"ok ü"_s);
            const QJsonObject cells = readFocused().value(u"cells"_s).toObject();
            QCOMPARE(cells.value(u"A1"_s).toString(), line);
            QCOMPARE(cells.value(u"A2"_s).toString(), u"ok ü"_s);
            QVERIFY2(restored(), "the clipboard restore still pending after the second text");
            QCOMPARE(xclipOut("image/png"), pngBytes());
            return;
        }

        // A text with spaces, non-ASCII characters and a line break, the user's text on the
        // clipboard before it.
        QVERIFY2(holdOnClipboard(Held::text), "the clipboard was not held in time");
        const DeliveryOutcome first = pasted(dictated);
        QVERIFY2(first.success, qPrintable(first.message));
        QCOMPARE(readBack(dictated), dictated);
        QVERIFY2(restored(), "the clipboard restore still pending after the first text");
        QCOMPARE(xclipOut("UTF8_STRING"), QByteArray("what the user copied"));

        // The keys act on it: Left then BackSpace removes the character before the last.
        // A terminal's line discipline has no cursor keys: BackSpace alone.
        if (!app.terminal)
            QVERIFY(keyed(RemoteKey::left).success);
        QVERIFY(keyed(RemoteKey::delete_).success);
        const QString afterKeys = app.terminal ? u"Hé € 中文 line\nnex"_s : u"Hé € 中文 line\nnet"_s;
        QCOMPARE(readBack(afterKeys), afterKeys);

        // A key right after a text acts after it (toolkits paste asynchronously), and an image
        // held on the clipboard comes back byte for byte.
        QVERIFY2(holdOnClipboard(Held::image), "the clipboard was not held in time");
        const DeliveryOutcome second = pasted(u" ok"_s);
        QVERIFY2(second.success, qPrintable(second.message));
        if (!app.terminal) {
            // The caret stands where the keys left it, before the last character.
            QVERIFY(keyed(RemoteKey::delete_).success);
            QCOMPARE(readBack(u"Hé € 中文 line\nne ot"_s), u"Hé € 中文 line\nne ot"_s);
        }
        QVERIFY2(restored(), "the clipboard restore still pending after the second text");
        QCOMPARE(xclipOut("image/png"), pngBytes());

        // Five texts more, one after another, each where the last left the caret; the
        // receipt's time measured from the call to the answer.
        QString expected = app.terminal ? u"Hé € 中文 line\nnex ok"_s : u"Hé € 中文 line\nne ot"_s;
        QList<qint64> took;
        for (int i = 1; i <= 5; ++i) {
            const QString more = u" %1ü"_s.arg(i);
            QElapsedTimer clock;
            clock.start();
            const DeliveryOutcome outcome = pasted(more);
            took << clock.elapsed();
            QVERIFY2(outcome.success, qPrintable(outcome.message));
            if (app.terminal)
                expected += more;
            else
                expected.insert(expected.size() - 1, more);
        }
        QCOMPARE(readBack(expected), expected);
        QVERIFY2(restored(), "the clipboard restore still pending after the five texts");
        QCOMPARE(xclipOut("image/png"), pngBytes());
        std::sort(took.begin(), took.end());
        qInfo("%s: receipt after %lld ms (median of 5 texts)", QTest::currentDataTag(),
              took.at(2));
    }

    // An application that stops answering costs one refused delivery within the bound, and
    // the loop keeps running meanwhile.
    void frozenApplication() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(u"QT_QPA_PLATFORM"_s);
        m_app.setProcessEnvironment(environment);
        m_app.start(u"gedit"_s, {u"-s"_s, m_files.filePath(u"frozen.txt"_s)});
        QVERIFY(m_app.waitForStarted());
        QVERIFY2(waitForField(60000), "the application showed no focused field in time");
        QCOMPARE(::kill(pid_t(m_app.processId()), SIGSTOP), 0);
        // Forget the cached focus, so the stopped application is asked again.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(20);
        QElapsedTimer clock;
        clock.start();
        const DeliveryOutcome outcome = pasteNow(m_injector, u"never"_s);
        const qint64 took = clock.elapsed();
        // The role and states may be cached from its focus event; whatever the path, no
        // text reaches a stopped application and the answer comes within the bounds.
        qInfo("frozen application answered in %lld ms (%d loop ticks): %s", took, ticks,
              qPrintable(outcome.message));
        QVERIFY(took < 10000);
        QVERIFY(ticks > 0);
        ::kill(pid_t(m_app.processId()), SIGCONT);
    }
};

QTEST_MAIN(tst_RealApps)
#include "tst_real_apps.moc"
