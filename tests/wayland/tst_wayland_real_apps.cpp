#include "DeliverNow.h"
#include "L10n.h"
#include "Scheduler.h"
#include "TextInjector.h"
#include "WaylandDesktop.h"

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
#include <functional>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace {

// One application from the distribution, started on its own in a headless Wayland session.
struct App {
    QString program;
    QStringList arguments;
    QStringList environment = {}; // KEY=VALUE added to the test's own
    // The role of the field that must have the focus first (a browser focuses its address bar,
    // then the page's field).
    QString focusedRole = {};
    // The name the receipts must give (its desktop entry's).
    QString name = {};
    // Whether the text goes in by the clipboard and the paste chord rather than in place.
    bool pasted = false;
    // A spreadsheet: its table has the focus; one line per cell, Return moves a row down.
    bool sheet = false;
};

const QString dictated = u"Hé € 中文 😀 line\nnext"_s;

QByteArray pngBytes() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs, int intervalMs = 50) {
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

Q_DECLARE_METATYPE(App)

// Dictation into a browser and an office suite on Wayland, through the receiver's Wayland back
// ends, one application per session (scripts/with-wayland). Firefox says yes to an insertion
// and changes nothing, so its texts must come by the paste; LibreOffice takes them in place.
class tst_WaylandRealApps final : public QObject {
    Q_OBJECT

private:
    WaylandDesktop m_desktop;
    QtScheduler m_scheduler;
    TextInjector m_injector{m_desktop.workspace,  m_desktop.accessibility, m_desktop.secureInput,
                            m_desktop.keyEvents,  m_desktop.pasteboard,    m_scheduler};
    QTemporaryDir m_files;
    QProcess m_app;
    QString m_step;

    void step(const QString &what) {
        m_step = what;
        qInfo("step: %s", qPrintable(what));
    }
    QString failed(const QString &detail) const {
        return u"at step \""_s + m_step + u"\": "_s + detail;
    }

    static QString script(const char *name) {
        return QStringLiteral(QC_APPS_SCRIPTS) + u'/' + QString::fromLatin1(name);
    }

    // The standard output of a process once it ends, empty when it takes longer than timeoutMs;
    // the event loop runs meanwhile.
    static QByteArray outputOf(QProcess &process, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (!process.waitForFinished(5)) {
            QCoreApplication::processEvents();
            if (clock.elapsed() > timeoutMs) {
                process.kill();
                process.waitForFinished();
                return {};
            }
        }
        return process.readAllStandardOutput();
    }

    // The focused element's text as the accessibility tree tells it. Gecko follows each
    // character beyond 16 bits with a U+FEFF of its own there, so that its offsets count
    // UTF-16 units: that filler is not in the field.
    QJsonObject focused() {
        QProcess reader;
        reader.start(u"/usr/bin/python3"_s, {script("atspi_text.py"), u"0"_s});
        return QJsonDocument::fromJson(outputOf(reader, 20000)).object();
    }
    QString focusedText() {
        return focused()
            .value(u"text"_s)
            .toString()
            .remove(QChar(0xfeff))
            .trimmed();
    }
    // Waits until the field reads expected; false (the last reading in *last) after timeoutMs.
    bool fieldReads(const QString &expected, QString *last, int timeoutMs = 20000) {
        return waitUntil([&] { return (*last = focusedText()) == expected; }, timeoutMs, 250);
    }

    // What the clipboard holds as type, as another client reads it. Each read takes the focus
    // for a moment: read seldom.
    static QByteArray clipboard(const QString &type) {
        QProcess paste;
        paste.start(u"wl-paste"_s, {u"--no-newline"_s, u"--type"_s, type});
        return outputOf(paste, 5000);
    }
    // Copies as the user would; wl-copy gives up when another client takes the focus meanwhile,
    // so it is tried until the content can be read back.
    static bool copyAsTheUser(const QByteArray &content, const QString &type) {
        return waitUntil(
            [&] {
                QProcess copy;
                copy.start(u"wl-copy"_s, {u"--type"_s, type});
                copy.write(content);
                copy.closeWriteChannel();
                return copy.waitForFinished(5000) && clipboard(type) == content;
            },
            20000, 200);
    }

    std::optional<RunningApplication> frontmostNow() {
        bool refreshed = false;
        m_desktop.workspace.refresh([&refreshed] { refreshed = true; });
        waitUntil([&refreshed] { return refreshed; }, 3000, 5);
        return m_desktop.workspace.frontmostApplication();
    }

    // Waits until an application other than this test is frontmost with a focused field of
    // role (any field when empty).
    bool waitForField(const QString &role, int timeoutMs, bool sheet = false) {
        return waitUntil(
            [&] {
                const std::optional<RunningApplication> front = frontmostNow();
                if (!front || front->processId == QCoreApplication::applicationPid())
                    return false;
                const std::optional<FocusedElement> element =
                    focusedNow(m_desktop.accessibility, front->processId);
                if (!element)
                    return false;
                if (sheet)
                    return !element->drawnByApplication;
                return role.isEmpty() ? element->selectedTextSettable : element->role == role;
            },
            timeoutMs, 250);
    }

    // One delivery. A loaded machine can slow an application past the bound on reading its
    // focused field, or the clipboard's owner (a wl-copy) past the bound on reading the content
    // that the paste saves: those refusals (nothing was typed) are tried again a moment later,
    // as the user would, a few times.
    template <typename Deliver>
    DeliveryOutcome delivered(const QString &what, Deliver deliver) {
        const QStringList slow{L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s),
                               L10n::text(u"无法准备剪贴板，请手动复制文字"_s)};
        for (int attempt = 1;; ++attempt) {
            const DeliveryOutcome outcome = deliver();
            if (outcome.success || !slow.contains(outcome.message) || attempt == 4)
                return outcome;
            qInfo("%s refused (attempt %d: %s), tried again", qPrintable(what), attempt,
                  qPrintable(outcome.message));
            QTest::qWait(2000);
        }
    }
    DeliveryOutcome entered(const QString &text) {
        return delivered(u"text"_s, [&] { return enterNow(m_injector, text); });
    }
    DeliveryOutcome keyed(RemoteKey key) {
        return delivered(u"key"_s, [&] { return sendKeyNow(m_injector, key); });
    }

    QString receiptFor(const App &app) const {
        return app.pasted ? L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s, {app.name})
                          : L10n::text(u"已在 %@ 的光标处输入文字"_s, {app.name});
    }
    // The receipt's words are the application's, or, where the delivery ran out of time once
    // the text was on its way (a loaded machine), the words that ask the user to look: both are
    // true only if the text then shows, which the row reads back.
    bool receiptIsFor(const App &app, const QString &message) const {
        return message == receiptFor(app) ||
               message == L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s, {app.name});
    }

    void stopApp() {
        if (m_app.state() == QProcess::NotRunning)
            return;
        m_app.terminate();
        if (!m_app.waitForFinished(10000)) {
            m_app.kill();
            m_app.waitForFinished();
        }
    }

    // Waits until the cursor of the focused sheet stands in the cell named expected.
    bool cursorIn(const QString &expected, QString *seen) {
        return waitUntil(
            [&] {
                const QJsonValue cell = focused().value(u"cell"_s);
                *seen = cell.isString() ? cell.toString() : u"(no cell read)"_s;
                return *seen == expected;
            },
            30000, 250);
    }
    bool cellReads(const QString &expected, QString *last) {
        return waitUntil(
            [&] { return (*last = focused().value(u"text"_s).toString().trimmed()) == expected; },
            20000, 250);
    }

    // A line into the first cell, Return, a line into the next with an image held; the user's
    // text and then the image back on the clipboard.
    void sheetRow(const App &app) {
        QString seen;
        step(u"the cursor in A1"_s);
        QVERIFY2(cursorIn(u"A1"_s, &seen), qPrintable(failed(u"the cursor is in "_s + seen)));
        step(u"a line with accents, Chinese and an emoji"_s);
        const QString line = u"Hé € 中文 😀 line"_s;
        const DeliveryOutcome first = entered(line);
        QVERIFY2(first.success && receiptIsFor(app, first.message),
                 qPrintable(failed(first.message)));
        QVERIFY2(cellReads(line, &seen), qPrintable(failed(u"the cell reads \""_s + seen + u'"')));
        step(u"the user's text is back"_s);
        QVERIFY2(waitUntil([this] { return !m_injector.restorePending(); }, 10000),
                 qPrintable(failed(u"the clipboard's restore still pending after 10 s"_s)));
        QVERIFY2(waitUntil([] { return clipboard(u"text/plain"_s) == "what the user copied"; },
                           10000, 500),
                 qPrintable(failed(u"the clipboard holds \""_s +
                                   QString::fromUtf8(clipboard(u"text/plain"_s)) + u'"')));

        step(u"Return, and a line into A2 with an image held"_s);
        const DeliveryOutcome enter = keyed(RemoteKey::enter);
        QVERIFY2(enter.success, qPrintable(failed(enter.message)));
        QVERIFY2(cursorIn(u"A2"_s, &seen), qPrintable(failed(u"the cursor is in "_s + seen)));
        QVERIFY2(copyAsTheUser(pngBytes(), u"image/png"_s),
                 qPrintable(failed(u"wl-copy's image never read back"_s)));
        const DeliveryOutcome second = entered(u"ok ü"_s);
        QVERIFY2(second.success && receiptIsFor(app, second.message),
                 qPrintable(failed(second.message)));
        QVERIFY2(cellReads(u"ok ü"_s, &seen), qPrintable(failed(u"the cell reads \""_s + seen + u'"')));
        const QJsonObject cells = focused().value(u"cells"_s).toObject();
        QCOMPARE(cells.value(u"A1"_s).toString().remove(QChar(0xfeff)), line);

        step(u"the user's image is back"_s);
        QVERIFY2(waitUntil([this] { return !m_injector.restorePending(); }, 10000),
                 qPrintable(failed(u"the clipboard's restore still pending after 10 s"_s)));
        QVERIFY2(waitUntil([] { return clipboard(u"image/png"_s) == pngBytes(); }, 10000, 500),
                 qPrintable(failed(u"another image, or none"_s)));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_files.isValid(), "no temporary folder");
        QVERIFY2(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"), "run under scripts/with-wayland");
        QVERIFY2(m_desktop.accessibility.isProcessTrusted(),
                 "no accessibility bus with accessibility enabled");
        m_injector.useInsertion(&m_desktop.editableText);
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.keyEvents.road() != WaylandKeyRoad::Road::choosing,
                                 10000);
    }

    void cleanup() {
        stopApp();
        QTRY_VERIFY_WITH_TIMEOUT(!m_injector.restorePending(), 10000);
    }

    void dictation_data() {
        QTest::addColumn<App>("app");
        const QString dir = m_files.path();
        const QString html = dir + u"/field.html"_s;
        QFile page(html);
        page.open(QIODevice::WriteOnly);
        page.write("<!doctype html><meta charset=utf-8><title>Field</title>"
                   "<textarea autofocus rows=5></textarea>");
        page.close();
        QDir(dir).mkpath(u"firefox"_s);
        // No first-run pages: they open in a tab of their own a moment after the start and take
        // the focus from the page's field.
        QFile prefs(dir + u"/firefox/user.js"_s);
        prefs.open(QIODevice::WriteOnly);
        prefs.write("user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                    "user_pref(\"trailhead.firstrun.didSeeAboutWelcome\", true);\n"
                    // A new tab made ready in the background holds a focused search field of
                    // its own, which the reader below could take for the page's.
                    "user_pref(\"browser.newtab.preload\", false);\n");
        prefs.close();
        const QStringList a11y{u"GNOME_ACCESSIBILITY=1"_s, u"NO_AT_BRIDGE=0"_s};

        QTest::newRow("Firefox: textarea")
            << App{.program = u"firefox-esr"_s,
                   .arguments = {u"--new-instance"_s, u"--profile"_s, dir + u"/firefox"_s,
                                 u"file://"_s + html},
                   .environment = a11y + QStringList{u"MOZ_ENABLE_WAYLAND=1"_s},
                   .focusedRole = u"AXTextArea"_s, .name = u"Firefox ESR"_s, .pasted = true};
        // Its insertion length counts UTF-8 bytes, its caret UTF-16 units: the emoji shows it.
        QTest::newRow("LibreOffice Writer")
            << App{.program = u"soffice"_s,
                   .arguments = {u"--writer"_s, u"--norestore"_s, u"--nologo"_s,
                                 u"-env:UserInstallation=file://"_s + dir + u"/lo"_s},
                   .environment = a11y + QStringList{u"SAL_USE_VCLPLUGIN=gtk3"_s},
                   .name = u"LibreOffice Writer"_s};
        // Its cells take no insertion: the table is pasted into. A text of several lines
        // would open the text import dialog: one line per cell.
        QTest::newRow("LibreOffice Calc")
            << App{.program = u"soffice"_s,
                   .arguments = {u"--calc"_s, u"--norestore"_s, u"--nologo"_s,
                                 u"-env:UserInstallation=file://"_s + dir + u"/lo-calc"_s},
                   .environment = a11y + QStringList{u"SAL_USE_VCLPLUGIN=gtk3"_s},
                   .name = u"LibreOffice Calc"_s, .pasted = true, .sheet = true};
    }

    void dictation() {
        QFETCH(App, app);
        if (QStandardPaths::findExecutable(app.program).isEmpty())
            QFAIL(qPrintable(app.program + u" is not installed (scripts/install-deps)"_s));

        step(u"start "_s + app.program);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(u"QT_QPA_PLATFORM"_s);
        for (const QString &pair : app.environment)
            environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        m_app.setProcessEnvironment(environment);
        m_app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_app.setStandardOutputFile(QProcess::nullDevice());
        m_app.start(app.program, app.arguments);
        QVERIFY2(m_app.waitForStarted(), qPrintable(failed(m_app.errorString())));
        step(u"wait for the focused field"_s);
        QVERIFY2(waitForField(app.focusedRole, 90000, app.sheet),
                 qPrintable(failed(u"no focused field within 90 s"_s)));
        const std::optional<RunningApplication> front = frontmostNow();
        QVERIFY2(front, qPrintable(failed(u"no frontmost application"_s)));
        QCOMPARE(front->localizedName.value_or(QString()), app.name);

        step(u"the user's text on the clipboard"_s);
        QVERIFY2(copyAsTheUser("what the user copied", u"text/plain;charset=utf-8"_s),
                 qPrintable(failed(u"wl-copy's text never read back"_s)));

        if (app.sheet)
            return sheetRow(app);

        step(u"a text with accents, Chinese, an emoji and a line break"_s);
        const DeliveryOutcome first = entered(dictated);
        QVERIFY2(first.success, qPrintable(failed(first.message)));
        QVERIFY2(receiptIsFor(app, first.message), qPrintable(failed(first.message)));
        QString last;
        QVERIFY2(fieldReads(dictated, &last), qPrintable(failed(u"the field reads \""_s + last + u'"')));

        step(u"Left and BackSpace"_s);
        QVERIFY2(keyed(RemoteKey::left).success, qPrintable(failed(u"Left refused"_s)));
        QVERIFY2(keyed(RemoteKey::delete_).success,
                 qPrintable(failed(u"BackSpace refused"_s)));
        QVERIFY2(fieldReads(u"Hé € 中文 😀 line\nnet"_s, &last),
                 qPrintable(failed(u"the field reads \""_s + last + u'"')));

        step(u"the user's text is back"_s);
        QVERIFY2(waitUntil([this] { return !m_injector.restorePending(); }, 10000),
                 qPrintable(failed(u"the clipboard's restore still pending after 10 s"_s)));
        // Put back by a wl-copy of ours, which may need a moment to take the clipboard.
        QVERIFY2(waitUntil([] { return clipboard(u"text/plain"_s) == "what the user copied"; },
                           10000, 500),
                 qPrintable(failed(u"the clipboard holds \""_s +
                                   QString::fromUtf8(clipboard(u"text/plain"_s)) + u'"')));

        // A key right after a text acts after it, at the caret the keys left.
        step(u"an image on the clipboard, a text and a key right after it"_s);
        QVERIFY2(copyAsTheUser(pngBytes(), u"image/png"_s),
                 qPrintable(failed(u"wl-copy's image never read back"_s)));
        const DeliveryOutcome second = entered(u" ok"_s);
        QVERIFY2(second.success, qPrintable(failed(second.message)));
        QVERIFY2(receiptIsFor(app, second.message), qPrintable(failed(second.message)));
        QVERIFY2(keyed(RemoteKey::delete_).success,
                 qPrintable(failed(u"BackSpace refused"_s)));
        QString expected = u"Hé € 中文 😀 line\nne ot"_s;
        QVERIFY2(fieldReads(expected, &last), qPrintable(failed(u"the field reads \""_s + last + u'"')));

        step(u"five texts more"_s);
        QList<qint64> took;
        for (int i = 1; i <= 5; ++i) {
            const QString more = u" %1ü😀"_s.arg(i);
            QElapsedTimer clock;
            clock.start();
            const DeliveryOutcome outcome = entered(more);
            took << clock.elapsed();
            QVERIFY2(outcome.success, qPrintable(failed(u"text %1: "_s.arg(i) + outcome.message)));
            QVERIFY2(receiptIsFor(app, outcome.message),
                     qPrintable(failed(u"text %1: "_s.arg(i) + outcome.message)));
            expected.insert(expected.size() - 1, more);
        }
        QVERIFY2(fieldReads(expected, &last, 30000),
                 qPrintable(failed(u"the field reads \""_s + last + u'"')));

        step(u"the user's image is back"_s);
        QVERIFY2(waitUntil([this] { return !m_injector.restorePending(); }, 10000),
                 qPrintable(failed(u"the clipboard's restore still pending after 10 s"_s)));
        QVERIFY2(waitUntil([] { return clipboard(u"image/png"_s) == pngBytes(); }, 10000, 500),
                 qPrintable(failed(u"another image, or none"_s)));
        std::sort(took.begin(), took.end());
        qInfo("%s: receipt after %lld ms (median of 5 texts)", QTest::currentDataTag(),
              took.at(2));
    }
};

QTEST_MAIN(tst_WaylandRealApps)
#include "tst_wayland_real_apps.moc"
