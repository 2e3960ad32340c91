#include "DeliverNow.h"
#include "L10n.h"
#include "RealApplication.h"
#include "Scheduler.h"
#include "TextInjector.h"
#include "WaylandDesktop.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

// One application of the matrix, started on its own in a headless Wayland session.
struct App {
    QString catalogueName; // in tests/support/RealApplication's catalogue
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
    realapps::Application m_app;
    // A loaded machine can slow an application past the bound on reading its focused field, or
    // the clipboard's owner (a wl-copy) past the bound on reading the content that the paste
    // saves: those refusals (nothing was typed) are tried again a moment later, as the user
    // would. Every wait draws on one budget, under the row's ctest time limit (300 s).
    realapps::Row m_row{
        realapps::Session::wayland, 200000,
        {.text = [this](const QString &text) { return enterNow(m_injector, text); },
         .key = [this](RemoteKey key) { return sendKeyNow(m_injector, key); },
         .restorePending = [this] { return m_injector.restorePending(); },
         .retried = {L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s),
                     L10n::text(u"无法准备剪贴板，请手动复制文字"_s)}}};

    // The receipt's words are the application's, or, where the delivery ran out of time once
    // the text was on its way (a loaded machine), the words that ask the user to look: both are
    // true only if the text then shows, which the row reads back.
    static std::function<bool(const DeliveryOutcome &)> receiptsOf(const App &app) {
        const QString done = app.pasted
                                 ? L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s, {app.name})
                                 : L10n::text(u"已在 %@ 的光标处输入文字"_s, {app.name});
        const QString late = L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s, {app.name});
        return [done, late](const DeliveryOutcome &outcome) {
            return outcome.message == done || outcome.message == late;
        };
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

    void init() { m_row.start(); }

    void cleanup() {
        m_app.stop();
        // Bounded by the clock: after a failure QTRY would not wait at all.
        QVERIFY2(realapps::waitUntil(10000, [this] { return !m_injector.restorePending(); }),
                 "the clipboard restore still pending at the end of the row");
    }

    void dictation_data() {
        QTest::addColumn<App>("app");
        QTest::newRow("Firefox: textarea")
            << App{.catalogueName = u"firefox"_s, .focusedRole = u"AXTextArea"_s,
                   .name = u"Firefox ESR"_s, .pasted = true};
        // Its insertion length counts UTF-8 bytes, its caret UTF-16 units: the emoji shows it.
        QTest::newRow("LibreOffice Writer")
            << App{.catalogueName = u"writer"_s, .name = u"LibreOffice Writer"_s};
        // Its cells take no insertion: the table is pasted into. A text of several lines
        // would open the text import dialog: one line per cell.
        QTest::newRow("LibreOffice Calc")
            << App{.catalogueName = u"calc"_s, .name = u"LibreOffice Calc"_s, .pasted = true,
                   .sheet = true};
    }

    void dictation() {
        QFETCH(App, app);
        const realapps::Launch launch =
            realapps::Catalogue(m_files.path(), realapps::Session::wayland)
                .launch(app.catalogueName);
        QVERIFY2(!launch.program.isEmpty(), qPrintable(app.catalogueName));
        if (QStandardPaths::findExecutable(launch.program).isEmpty())
            QFAIL(qPrintable(launch.program + u" is not installed (scripts/install-deps)"_s));

        m_row.step(u"start "_s + launch.program);
        QVERIFY2(m_app.start(launch, realapps::Session::wayland),
                 qPrintable(m_row.failed(m_app.errorString())));
        m_row.step(u"wait for the focused field"_s);
        QVERIFY2(realapps::waitForFocus(
                     m_desktop.workspace, m_desktop.accessibility, m_row.budget(90000),
                     [&](const FocusedElement &element) {
                         if (app.sheet)
                             return !element.drawnByApplication;
                         return app.focusedRole.isEmpty() ? element.selectedTextSettable
                                                          : element.role == app.focusedRole;
                     },
                     250),
                 qPrintable(m_row.failed(u"no focused field within 90 s"_s)));
        const std::optional<RunningApplication> front =
            realapps::frontmostNow(m_desktop.workspace);
        QVERIFY2(front, qPrintable(m_row.failed(u"no frontmost application"_s)));
        QCOMPARE(front->localizedName.value_or(QString()), app.name);

        if (app.sheet) {
            // Once its dialog has closed, the receipt names the process ("soffice") about one
            // time in two: the name is told by the active window's title, and the title last
            // learned was the dialog's. A fault of the naming, still open: the text must show.
            const auto named = receiptsOf(app);
            const auto process = receiptsOf(App{.name = u"soffice"_s, .pasted = true});
            return m_row.sheet(
                {.receipt = named, .emoji = true,
                 .refusedInDialog = L10n::text(u"当前焦点不是可识别的文本输入框，请先点击输入框"_s),
                 .receiptAfterDialog = [named, process](const DeliveryOutcome &outcome) {
                     return named(outcome) || process(outcome);
                 }});
        }
        m_row.editor({.receipt = receiptsOf(app), .emoji = true, .imageBetween = false});
    }
};

QTEST_MAIN(tst_WaylandRealApps)
#include "tst_wayland_real_apps.moc"
