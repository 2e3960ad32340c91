#include "DeliverNow.h"
#include "L10n.h"
#include "Scheduler.h"
#include "TargetProcess.h"
#include "TextInjector.h"
#include "WaylandClipboard.h"
#include "WaylandDesktop.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRasterWindow>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <functional>

#include <signal.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString dictation = u"é € 😀 中文"_s;

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 8000,
               int intervalMs = 10) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(intervalMs);
    }
    return true;
}

} // namespace

// TextInjector with the Wayland back ends, inserting into GTK 3, GTK 4 and Qt applications
// under headless mutter (scripts/with-wayland).
class tst_WaylandEntry final : public QObject {
    Q_OBJECT

private:
    WaylandDesktop m_desktop;
    QtScheduler m_scheduler;
    TextInjector m_injector{m_desktop.workspace,  m_desktop.accessibility, m_desktop.secureInput,
                            m_desktop.keyEvents,  m_desktop.pasteboard,    m_scheduler};

    std::optional<e2e::TargetProcess> m_target;
    QTemporaryDir m_files;
    QString m_targetKind;
    QString m_typedPath;
    qint64 m_targetPid = 0;

    bool sendCommand(const QByteArray &command, const QByteArray &expectedPrefix,
                     QByteArray *reply = nullptr) {
        const QByteArray line = m_target ? m_target->answer(command, expectedPrefix) : QByteArray();
        if (reply)
            *reply = line;
        return !line.isEmpty();
    }

    QString field(const QString &name) {
        return m_target ? m_target->field(name) : u"(no target)"_s;
    }

    void stopTarget() {
        m_target.reset();
        m_targetKind.clear();
    }

    // The target application of this kind ("gtk3", "gtk4", "qt", "terminal"), started when
    // another runs.
    bool useTarget(const QString &kind) {
        if (m_targetKind == kind && m_target && m_target->running())
            return true;
        stopTarget();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
        QString program = u"/usr/bin/python3"_s;
        QStringList arguments{QStringLiteral(QC_GTK_FIELDS)};
        if (kind == u"qt"_s) {
            program = QStringLiteral(QC_QT_TARGET);
            arguments.clear();
        } else if (kind == u"terminal"_s) {
            m_typedPath = m_files.filePath(QString::fromLatin1(QTest::currentTestFunction()) +
                                           u".typed"_s);
            arguments << kind << m_typedPath;
        } else {
            arguments << (kind == u"gtk3"_s ? u"3"_s : u"4"_s);
        }
        if (!m_target.emplace().start(program, arguments, environment, 20000)) {
            m_target.reset();
            return false;
        }
        m_targetPid = m_target->processId();
        m_targetKind = kind;
        return true;
    }

    // Focuses a field of the target and waits until the desktop sees it frontmost and focused.
    bool focus(const QByteArray &name) {
        if (!sendCommand("focus " + name, "focused " + name))
            return false;
        const bool password = name == "password";
        return waitUntil([&] {
            const std::optional<RunningApplication> front = frontmostNow();
            if (!front || front->processId != m_targetPid)
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, m_targetPid);
            return element && (element->subrole == u"AXSecureTextField"_s) == password &&
                   (password || element->selectedTextSettable);
        });
    }

    std::optional<RunningApplication> frontmostNow() {
        bool refreshed = false;
        m_desktop.workspace.refresh([&refreshed] { refreshed = true; });
        waitUntil([&refreshed] { return refreshed; }, 3000);
        return m_desktop.workspace.frontmostApplication();
    }

    // Copies as the user would; wl-copy gives up when another client takes the focus meanwhile,
    // so it is tried until the text can be read back. The type is given as an application
    // gives it: left to guess, wl-copy asks xdg-mime, which prints nothing in a KDE session
    // without KDE's tools, and wl-copy then offers a type made of uninitialised bytes.
    static bool copyAsTheUser(const QByteArray &text) {
        return waitUntil([&text] {
            QProcess copy;
            copy.setStandardOutputFile(QProcess::nullDevice());
            copy.start(u"wl-copy"_s, {u"--type"_s, u"text/plain;charset=utf-8"_s});
            copy.write(text);
            copy.closeWriteChannel();
            if (!copy.waitForFinished(3000)) {
                copy.kill();
                copy.waitForFinished(1000);
                return false;
            }
            return wayland_clipboard::read().holds(text);
        });
    }

    // What the terminal target has typed into its file (one file per test function).
    QByteArray typed() const {
        QFile file(m_typedPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void addToolkits() {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"gtk3", "gtk4", "qt"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_desktop.accessibility.isProcessTrusted(),
                 "no accessibility bus with accessibility enabled");
        m_injector.useInsertion(&m_desktop.editableText);
        // The key road that this session must give (scripts/with-compositor's rows).
        const QString expected = qEnvironmentVariable("QC_EXPECTED_ROAD");
        if (!expected.isEmpty()) {
            static const QMap<QString, WaylandKeyRoad::Road> roads{
                {u"kwinFakeInput"_s, WaylandKeyRoad::Road::kwinFakeInput},
                {u"virtualKeyboard"_s, WaylandKeyRoad::Road::virtualKeyboard},
                {u"remoteDesktop"_s, WaylandKeyRoad::Road::remoteDesktop}};
            QVERIFY2(roads.contains(expected), qPrintable(expected));
            QTRY_VERIFY(m_desktop.keyEvents.road() != WaylandKeyRoad::Road::choosing);
            QCOMPARE(m_desktop.keyEvents.road(), roads.value(expected));
        }
    }
    void cleanupTestCase() { stopTarget(); }
    // A terminal is each test's own: one left by a failed test would carry its typed text and
    // its focus into the next.
    void cleanup() {
        if (m_targetKind == u"terminal"_s)
            stopTarget();
    }

    void insertsExactly_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("text");
        for (const char *kind : {"gtk3", "gtk4", "qt"}) {
            QTest::addRow("%s line", kind) << QString::fromLatin1(kind) << QByteArray("line")
                                           << dictation;
            QTest::addRow("%s multi-line", kind)
                << QString::fromLatin1(kind) << QByteArray("multi")
                << dictation + u"\n第二行 ✓"_s;
        }
    }
    // Two texts in a row: the second lands after the first, so the caret was set after it.
    void insertsExactly() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, name);
        QFETCH(QString, text);
        QVERIFY(useTarget(kind));
        QVERIFY(sendCommand("set " + name + " ", "set"));
        QVERIFY(focus(name));

        const DeliveryOutcome first = enterNow(m_injector, text);
        QVERIFY2(first.success, qPrintable(first.message));
        QCOMPARE(first.message,
                 L10n::text(u"已在 %@ 的光标处输入文字"_s,
                            {frontmostNow().value_or(RunningApplication{}).localizedName.value_or(
                                L10n::text(u"当前 App"_s))}));
        QCOMPARE(field(QString::fromLatin1(name)), text);
        const DeliveryOutcome second = enterNow(m_injector, u" 2"_s);
        QVERIFY2(second.success, qPrintable(second.message));
        QCOMPARE(field(QString::fromLatin1(name)), text + u" 2"_s);
    }

    void replacesSelection_data() { addToolkits(); }
    void replacesSelection() {
        QFETCH(QString, kind);
        QVERIFY(useTarget(kind));
        QVERIFY(sendCommand("set line 中文 hello 😀", "set"));
        QVERIFY(focus("line"));
        // Characters 3 to 8: "hello" (in every toolkit: no emoji before it).
        QVERIFY(sendCommand("select line 3 8", "selected"));
        const DeliveryOutcome outcome = enterNow(m_injector, u"€😀"_s);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QCOMPARE(field(u"line"_s), u"中文 €😀 😀"_s);
        // The caret after the insertion, not at the end nor where the selection began.
        QVERIFY(enterNow(m_injector, u"x"_s).success);
        QCOMPARE(field(u"line"_s), u"中文 €😀x 😀"_s);
    }

    // The compositor's keys act where the text went, and a text after them lands at the caret
    // that they moved.
    void keysActOnTheField_data() { addToolkits(); }
    void keysActOnTheField() {
        QFETCH(QString, kind);
        QVERIFY(useTarget(kind));
        QVERIFY(sendCommand("set multi ", "set"));
        QVERIFY(focus("multi"));
        QVERIFY(enterNow(m_injector, u"a😀c"_s).success);
        const auto key = [this](RemoteKey::Value value) {
            const DeliveryOutcome outcome = sendKeyNow(m_injector, RemoteKey(value));
            if (!outcome.success)
                qWarning() << outcome.message;
            return outcome.success;
        };
        QVERIFY(key(RemoteKey::left));
        QVERIFY(key(RemoteKey::delete_));
        QVERIFY(waitUntil([this] { return field(u"multi"_s) == u"ac"_s; }));
        QVERIFY(enterNow(m_injector, u"€"_s).success);
        QCOMPARE(field(u"multi"_s), u"a€c"_s);
        QVERIFY(key(RemoteKey::right));
        QVERIFY(key(RemoteKey::enter));
        QVERIFY(waitUntil([this] { return field(u"multi"_s) == u"a€c\n"_s; }));
        QVERIFY(enterNow(m_injector, u"中文"_s).success);
        QCOMPARE(field(u"multi"_s), u"a€c\n中文"_s);
    }

    void refusesPasswordField_data() { addToolkits(); }
    void refusesPasswordField() {
        QFETCH(QString, kind);
        QVERIFY(useTarget(kind));
        QVERIFY(sendCommand("set password ", "set"));
        QVERIFY(focus("password"));
        const DeliveryOutcome outcome = enterNow(m_injector, u"secret"_s);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message, L10n::text(u"不操作密码框，请选择普通输入框"_s));
        QCOMPARE(field(u"password"_s), QString());
    }

    // A frozen application costs one refused text, and the next one goes in once it runs
    // again.
    void frozenApplicationCostsOneText() {
        QVERIFY(useTarget(u"gtk3"_s));
        QVERIFY(sendCommand("set line ", "set"));
        QVERIFY(focus("line"));
        QVERIFY(::kill(pid_t(m_targetPid), SIGSTOP) == 0);
        // Answered (refused) by the injector's own bounds, not by the application.
        const DeliveryOutcome frozen = enterNow(m_injector, dictation);
        ::kill(pid_t(m_targetPid), SIGCONT);
        QVERIFY(!frozen.success);
        QVERIFY(frozen.message != u"(the delivery never completed)"_s);
        QVERIFY(waitUntil([this] { return enterNow(m_injector, dictation).success; }));
        QCOMPARE(field(u"line"_s), dictation);
    }

    // A terminal's text is no editable text: the text is pasted with the terminal's chord, and
    // what the user had copied comes back.
    void clipboardFallbackForATerminal() {
        QVERIFY(copyAsTheUser("kept safe"));
        QVERIFY(useTarget(u"terminal"_s));
        QVERIFY(waitUntil([&] {
            const std::optional<RunningApplication> front = frontmostNow();
            if (!front || front->processId != m_targetPid)
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, m_targetPid);
            return element && element->terminal;
        }));
        const QString line = dictation + u"\n"_s;
        const DeliveryOutcome outcome = enterNow(m_injector, line);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QVERIFY2(waitUntil([&] { return typed() == line.toUtf8(); }),
                 qPrintable(u"the terminal typed \"%1\""_s.arg(QString::fromUtf8(typed()))));
        QTest::qWait(int(TextInjector::restoreDelay * 1000));
        QString seen;
        QVERIFY2(wayland_clipboard::waitFor("kept safe", 10000, &seen), qPrintable(seen));
    }

    // A clipboard manager (clipman, fed by wl-paste --watch) takes every new text over with a
    // copy of its own: the dictation's copy is no Copy of the user's, and the user's copy comes
    // back after each paste. Managers need a compositor with data control (sway, KWin); mutter
    // has none. clipman keeps a text without its final line break, and its copy may be what the
    // terminal pastes (it is on the clipboard some 50 ms after ours, before a chord that goes
    // through the portal): so the lines go as texts and Return as the phone's key, as a user
    // sends them.
    void clipboardManagerKeepsTheUsersCopy() {
        QVERIFY2(!QStandardPaths::findExecutable(u"clipman"_s).isEmpty(),
                 "clipman is missing (scripts/install-deps installs it)");
        QTemporaryDir history;
        QVERIFY(history.isValid());
        QProcess manager;
        manager.setProcessChannelMode(QProcess::MergedChannels);
        manager.setChildProcessModifier([] { ::setpgid(0, 0); });
        manager.start(u"wl-paste"_s, {u"--type"_s, u"text"_s, u"--watch"_s, u"clipman"_s,
                                      u"store"_s, u"--histpath="_s + history.filePath(u"h.json"_s)});
        QVERIFY2(manager.waitForStarted(5000), "wl-paste --watch does not start");
        // Its group (wl-paste and the clipman it runs), by its own id only: a process that has
        // ended has id 0, and kill(0) would reach the test's own group.
        const qint64 group = manager.processId();
        QVERIFY2(group > 0, "wl-paste --watch has no process id");
        const auto stop = qScopeGuard([&] {
            ::kill(-pid_t(group), SIGTERM);
            if (manager.state() != QProcess::NotRunning && !manager.waitForFinished(3000))
                ::kill(-pid_t(group), SIGKILL);
            manager.waitForFinished(2000);
        });
        // Without data control, wl-paste --watch says so and ends at once.
        if (manager.waitForFinished(1500))
            QSKIP(qPrintable(u"no clipboard manager can run here: "_s +
                             QString::fromUtf8(manager.readAll().trimmed())));

        QVERIFY(copyAsTheUser("kept safe"));
        // The manager's copy of the user's copy is what the first paste saves.
        QString seen;
        QVERIFY2(waitUntil([&] { return QFile::exists(history.filePath(u"h.json"_s)); }),
                 "the manager never stored the user's copy");
        QVERIFY(useTarget(u"terminal"_s));
        QVERIFY(waitUntil([&] {
            const std::optional<RunningApplication> front = frontmostNow();
            if (!front || front->processId != m_targetPid)
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, m_targetPid);
            return element && element->terminal;
        }));
        // Texts of this run only: a wl-copy that another session's pasteboard stops has its
        // left copy removed from /tmp by content, and one of the same text (clipman's, of
        // ours) would go with it.
        const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
        QByteArray expected;
        for (int i = 1; i <= 3; ++i) {
            const QString line = u"dictated %1 %2"_s.arg(i).arg(run);
            expected += line.toUtf8() + '\n';
            const DeliveryOutcome outcome = enterNow(m_injector, line);
            QVERIFY2(outcome.success, qPrintable(u"text %1: "_s.arg(i) + outcome.message));
            const DeliveryOutcome enter = sendKeyNow(m_injector, RemoteKey(RemoteKey::enter));
            QVERIFY2(enter.success, qPrintable(u"Return after text %1: "_s.arg(i) + enter.message));
            QVERIFY2(waitUntil([&] { return typed() == expected; }),
                     qPrintable(u"text %1: the terminal typed \"%2\""_s.arg(i).arg(
                         QString::fromUtf8(typed()))));
            QVERIFY2(waitUntil([&] { return !m_injector.restorePending(); }, 10000),
                     qPrintable(u"text %1: the clipboard was not put back"_s.arg(i)));
            // The manager takes the restored copy over too: what it then serves is checked.
            QVERIFY2(wayland_clipboard::waitFor("kept safe", 5000, &seen),
                     qPrintable(u"after text %1: "_s.arg(i) + seen));
            QTest::qWait(800);
            const wayland_clipboard::Read read = wayland_clipboard::read();
            QVERIFY2(read.holds("kept safe"),
                     qPrintable(u"after text %1, a moment later: "_s.arg(i) + read.describe()));
        }
    }

    // The user copies the editor's text while a paste's own write is still being made: that
    // write never takes, so the paste is refused instead of posting the chord for the Copy's
    // text, and the Copy stays on the clipboard.
    void copyDuringAPasteSettlesOnlyItsOwnWrite() {
        QVERIFY(copyAsTheUser("before"));
        QVERIFY(useTarget(u"terminal"_s));
        QVERIFY(waitUntil([&] {
            const std::optional<RunningApplication> front = frontmostNow();
            if (!front || front->processId != m_targetPid)
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, m_targetPid);
            return element && element->terminal;
        }));
        QTest::qWait(300); // the notice of the user's copy has come
        const qint64 before = m_desktop.pasteboard.changeCount();
        std::optional<DeliveryOutcome> outcome;
        m_injector.enterText(u"dictated\n"_s, [&](DeliveryOutcome result) { outcome = result; });
        // The paste has written its text (clear and write) and waits for it to take.
        QVERIFY(waitUntil(
            [&] { return m_desktop.pasteboard.changeCount() >= before + 2 || outcome; }, 8000, 0));
        QVERIFY2(!outcome, outcome ? qPrintable(u"answered before the Copy: "_s + outcome->message)
                                   : "");
        // What the model's Copy does.
        m_desktop.pasteboard.clearContents();
        m_desktop.pasteboard.setString(u"editor text\n"_s, {});
        QVERIFY(waitUntil([&] { return bool(outcome); }));
        QVERIFY(!outcome->success);
        QCOMPARE(outcome->message, L10n::text(u"无法准备剪贴板，请手动复制文字"_s));
        QTest::qWait(int(TextInjector::restoreDelay * 1000) + 500);
        QVERIFY2(typed().isEmpty(),
                 qPrintable(u"the terminal typed \"%1\""_s.arg(QString::fromUtf8(typed()))));
        QString seen;
        QVERIFY2(wayland_clipboard::waitFor("editor text\n", 10000, &seen), qPrintable(seen));
    }

    // Last: the target is left behind our own window.
    void refusesOwnWindow() {
        QVERIFY(useTarget(u"gtk3"_s));
        QVERIFY(sendCommand("set line ", "set"));
        QVERIFY(focus("line"));
        QRasterWindow own;
        own.resize(300, 200);
        own.show();
        QVERIFY(waitUntil([] { return QGuiApplication::focusWindow() != nullptr; }));
        const DeliveryOutcome outcome = enterNow(m_injector, dictation);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message, L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s));
        QCOMPARE(field(u"line"_s), QString());
    }
};

QTEST_MAIN(tst_WaylandEntry)
#include "tst_wayland_entry.moc"
