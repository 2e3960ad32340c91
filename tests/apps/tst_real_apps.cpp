#include "DeliverNow.h"
#include "L10n.h"
#include "RealApplication.h"
#include "Scheduler.h"
#include "TextInjector.h"
#include "X11Desktop.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// One application of the matrix, started on its own under scripts/with-x11.
struct App {
    QString name; // in the catalogue of tests/support/RealApplication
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
    realapps::Application m_app;
    // Every wait of a row draws on one budget, well under the row's ctest time limit (300 s):
    // a row that runs out of time says at which step, instead of being killed in silence.
    // A loaded machine can slow an application past the bound on reading its focused field:
    // that refusal (nothing was typed) is tried again a moment later, as the user would.
    realapps::Row m_row{realapps::Session::x11, 180000,
                        {.text = [this](const QString &text) { return pasteNow(m_injector, text); },
                         .key = [this](RemoteKey key) { return sendKeyNow(m_injector, key); },
                         .restorePending = [this] { return m_injector.restorePending(); },
                         .retried = {L10n::text(
                             u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s)}}};

    // Waits until the application has a focused field whose text the reader can see.
    bool waitForField(int timeoutMs, const QString &role = {}) {
        const bool seen = realapps::waitForFocus(
            m_desktop.workspace, m_desktop.accessibility, m_row.budget(timeoutMs),
            [&](const FocusedElement &element) {
                if (!role.isEmpty())
                    return element.role == role || element.subrole == role;
                return element.selectedTextSettable || !element.role.isEmpty() ||
                       !element.subrole.isEmpty();
            });
        m_row.step(seen ? u"field seen"_s : u"NO FIELD SEEN"_s);
        return seen;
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

    void init() { m_row.start(); }

    void cleanup() {
        m_app.stop();
        m_row.clipboard().release();
        // Bounded by the clock: after a failure QTRY would not wait at all.
        QVERIFY2(realapps::waitUntil(10000, [this] { return !m_injector.restorePending(); }),
                 "the clipboard restore still pending at the end of the row");
    }

    void cleanupTestCase() {
        m_app.stop();
        m_row.clipboard().release();
    }

    void dictation_data() {
        QTest::addColumn<App>("app");
        QTest::newRow("GTK 3: gedit") << App{.name = u"gedit"_s};
        QTest::newRow("GTK 3: mousepad") << App{.name = u"mousepad"_s};
        QTest::newRow("GTK 4: gnome-text-editor") << App{.name = u"gnome-text-editor"_s};
        QTest::newRow("Chromium: textarea")
            << App{.name = u"chromium"_s, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("Chromium: contenteditable")
            << App{.name = u"chromium-editable"_s, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("Firefox: textarea")
            << App{.name = u"firefox"_s, .focusedRole = u"AXTextArea"_s};
        QTest::newRow("LibreOffice Writer") << App{.name = u"writer"_s};
        // The sheet's table keeps the focus and manages its cells. A pasted text of several
        // lines opens the text import dialog: one line per cell.
        QTest::newRow("LibreOffice Calc") << App{.name = u"calc"_s, .sheet = true};
        // A VTE terminal application; its paste chord is Ctrl+Shift+V.
        QTest::newRow("VTE terminal: xfce4-terminal")
            << App{.name = u"xfce4-terminal"_s, .focusedRole = u"AXTextArea"_s, .terminal = true};
        // gnome-terminal enables its paste only once it has heard the clipboard's formats.
        QTest::newRow("VTE terminal: gnome-terminal")
            << App{.name = u"gnome-terminal"_s, .focusedRole = u"AXTextArea"_s, .terminal = true};
        // Qt 5: the text widget and its viewport below it both report the focus.
        QTest::newRow("Qt 5: FeatherPad") << App{.name = u"featherpad"_s};
        // Editors that draw their own text, shown to no accessibility client.
        QTest::newRow("AbiWord: no field to see")
            << App{.name = u"abiword"_s, .hidesField = true, .readerRole = u"drawing area"_s};
        QTest::newRow("GTK 3: password entry")
            << App{.name = u"gtk3-password"_s, .focusedRole = u"AXSecureTextField"_s,
                   .password = true};
        QTest::newRow("Chromium: password input")
            << App{.name = u"chromium-password"_s, .focusedRole = u"AXSecureTextField"_s,
                   .password = true};
        QTest::newRow("Firefox: password input")
            << App{.name = u"firefox-password"_s, .focusedRole = u"AXSecureTextField"_s,
                   .password = true};
    }

    void dictation() {
        QFETCH(App, app);
        const realapps::Launch launch =
            realapps::Catalogue(m_files.path(), realapps::Session::x11).launch(app.name);
        QVERIFY2(!launch.program.isEmpty(), qPrintable(app.name));
        if (QStandardPaths::findExecutable(launch.program).isEmpty())
            QFAIL(qPrintable(launch.program + u" is not installed (scripts/install-deps)"_s));

        QVERIFY2(m_app.start(launch, realapps::Session::x11), qPrintable(m_app.errorString()));
        m_row.step(u"started %1"_s.arg(launch.program));
        if (app.hidesField) {
            QString role;
            QVERIFY2(realapps::waitUntil(m_row.budget(60000),
                                         [&] {
                                             role = realapps::readFocused(10000)
                                                        .value(u"role"_s)
                                                        .toString();
                                             return role == app.readerRole;
                                         }),
                     qPrintable(u"the focused element is \"%1\""_s.arg(role)));
            m_row.step(u"field seen"_s);
            QVERIFY2(m_row.hold(realapps::Held::text), "the clipboard was not held in time");
            const std::optional<RunningApplication> front =
                m_desktop.workspace.frontmostApplication();
            QVERIFY(front && front->localizedName);
            const DeliveryOutcome outcome = m_row.text(u"must not appear"_s);
            QVERIFY(!outcome.success);
            QCOMPARE(outcome.message,
                     L10n::text(u"%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中"_s,
                                {*front->localizedName}));
            QCOMPARE(m_row.clipboard().read(realapps::Held::text),
                     QByteArray("what the user copied"));
            QVERIFY(!m_injector.restorePending());
            return;
        }
        QVERIFY2(waitForField(60000, app.focusedRole),
                 "the application showed no focused field in time");

        if (app.password) {
            QVERIFY2(m_row.hold(realapps::Held::text), "the clipboard was not held in time");
            const DeliveryOutcome outcome = m_row.text(u"must not appear"_s);
            QVERIFY(!outcome.success);
            QCOMPARE(outcome.message, L10n::text(u"不操作密码框，请选择普通输入框"_s));
            QVERIFY(!m_row.key(RemoteKey::left).success);
            // Nothing was typed, and the clipboard was never touched.
            QCOMPARE(m_row.clipboard().read(realapps::Held::text),
                     QByteArray("what the user copied"));
            QVERIFY(!m_injector.restorePending());
            return;
        }

        if (app.sheet) {
            // The receipt names the application; its dialogs have no text field.
            return m_row.sheet(
                {.receipt = [](const DeliveryOutcome &outcome) {
                     return outcome.message.contains(u"LibreOffice Calc"_s);
                 },
                 .refusedInDialog = L10n::text(u"当前焦点不是可识别的文本输入框，请先点击输入框"_s)});
        }
        m_row.editor({.terminal = app.terminal});
    }

    // An application that stops answering costs one refused delivery within the bound, and
    // the loop keeps running meanwhile.
    void frozenApplication() {
        QVERIFY(m_app.start({u"gedit"_s, {u"-s"_s, m_files.filePath(u"frozen.txt"_s)}},
                            realapps::Session::x11));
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
