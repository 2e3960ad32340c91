/*
 * Checks TextInjector, which sends text to the frontmost application as a clipboard paste chord
 * and sends single keys, against fakes that log the calls they get and a scheduler whose time
 * moves when a test advances it. A test builds a fresh Fixture, sets the state of the fakes,
 * starts a delivery, steps time and compares clipboard content, posted presses, outcomes and the
 * call log. Many tests take their cases from the matching _data slot. Answers that may come late,
 * such as a fetch or the focus coming back, are held by the fakes and released by the test, so
 * races replay in a fixed order. The interface language sits in one FakeDefaults shared by the
 * tests, attached in init and detached in cleanup.
 */
#include "FakeDefaults.h"
#include "FakeDesktop.h"
#include "FakeScheduler.h"
#include "L10n.h"
#include "DeliverNow.h"
#include "TextInjector.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Lets the enum travel as a QVariant, which is how a test table stores its column values. The
// macro specialises a Qt template, so it has to stand at global scope, ahead of the first use of
// the type in requestAccess_data.
Q_DECLARE_METATYPE(Accessibility::TrustRequest)

namespace {

// The log text in inspectFocus_data spells this number out ("accessibility.focusedElement 4242"),
// so a change here needs the same change there.
constexpr qint64 editorPid = 4242;
// The format that travels next to the pasted text with the value "secret". Fixture::pasted
// includes it, so a paste that lost the hint fails each comparison against that helper.
const QString hint = u"x-kde-passwordManagerHint"_s;

// Which application is frontmost during a focus check.
enum class Front { none, own, other };

// The four values are role, subrole, settable and terminal, as the row names in inspectFocus_data
// show. Being settable makes the element acceptable whatever its role is, unless the subrole marks
// a password field.
FocusedElement textField() {
    return FocusedElement{u"AXTextField"_s, {}, true, false};
}

// Two formats in one item, so that a restore which brought back just one representation would not
// compare equal.
PasteboardItem pngItem() {
    // The explicit length 16 is needed because the data holds zero bytes: a QByteArray built from
    // the bare literal would stop at the first one, after 8 bytes.
    return {{u"image/png"_s, QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
            {u"application/x-qt-image"_s, QByteArrayLiteral("qt-image-bytes")}};
}

// Injector on recording fakes; the desktop starts ready for a paste into a text field of
// another application that holds an image on the clipboard.
struct Fixture {
    // Declared before the injector on purpose: members are destroyed in reverse order, so the
    // injector goes first, while the fakes it works on are still alive.
    FakeDesktop desktop;
    FakeScheduler scheduler;
    // Held by pointer so that a test can destroy the injector early while the scheduler and the
    // desktop live on, as pendingRestoreDiesWithInjector does.
    std::unique_ptr<TextInjector> injector;

    // Sets the state directly on the fakes, which leaves no clipboard entry in the log. Tests may
    // still change that state after construction: the injector works on these same objects, so it
    // meets the new values at its next call.
    Fixture() {
        desktop.workspace.frontmost = RunningApplication{editorPid, u"Kate"_s};
        desktop.accessibility.element = textField();
        desktop.pasteboard.content = {pngItem()};
        injector = std::make_unique<TextInjector>(desktop.workspace, desktop.accessibility,
                                                  desktop.secureInput, desktop.keyEvents,
                                                  desktop.pasteboard, scheduler);
    }
    // The text of a successful paste as the fake clipboard holds it.
    static QList<PasteboardItem> pasted(const QString &text) {
        // Builds one item with the text as UTF-8 and the hint beside it. Comparing the whole
        // content with this also proves that nothing else is on the clipboard, such as a leftover
        // of the saved image.
        return {{{FakePasteboard::plainText, text.toUtf8()}, {hint, QByteArrayLiteral("secret")}}};
    }
    // Needs both checks. Equal content alone would also hold after a snapshot, a clear and a write
    // back of the same image; the empty log rules that out, and rules out a mere read of the
    // clipboard too.
    bool pasteboardUntouched() const {
        return desktop.logOf(u"pasteboard."_s).isEmpty() &&
               desktop.pasteboard.content == QList<PasteboardItem>{pngItem()};
    }
};

} // namespace

// Qt Test calls the private slots by name: a slot with the suffix _data fills the table for the
// slot without it, and init and cleanup run around each row. A new test therefore needs its
// declaration here, and a table needs the exact matching name.
class TestTextInjector final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each row, so a test starts in Chinese even if the one before switched to
    // English. A _data slot runs once, ahead of the init of its first row, so L10n::text calls
    // made while a table is built do not see the value inserted here.
    void init() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        L10n::setDefaults(&m_defaults);
    }
    // Detaches L10n first, so that it no longer refers to m_defaults once this test object is
    // destroyed, and then drops whatever language the test chose.
    void cleanup() {
        L10n::setDefaults(nullptr);
        m_defaults.values.clear();
    }

    void inspectFocus_data();
    void inspectFocus();
    void inspectFocusFollowsInterfaceLanguage();
    void requestAccess_data();
    void requestAccess();

    void pasteRestoresImageAfterDelay();
    void pasteKeepsUserCopyMadeMeanwhile();
    void secondPasteKeepsContentFromBeforeFirst();
    void pasteOnEmptyClipboardClearsItAgain();
    void pasteLeavesClipboardUntouched_data();
    void pasteLeavesClipboardUntouched();
    void pasteRestoresAtOnceWhenWriteFails();
    void pasteWriteFailureDuringPendingRestore();
    void pasteChord_data();
    void pasteChord();
    void pasteMessage_data();
    void pasteMessage();
    void pasteTextExactlyAsReceived_data();
    void pasteTextExactlyAsReceived();
    void staleRestoreTokenDoesNothing();
    void pendingRestoreDiesWithInjector();
    void nextDeliveryWaitsForThePasteToBeFetched_data();
    void nextDeliveryWaitsForThePasteToBeFetched();
    void terminalChordWaitsForTheFormatsRequest_data();
    void terminalChordWaitsForTheFormatsRequest();
    void clipboardManagerServingOurTextKeepsTheUsersCopy_data();
    void clipboardManagerServingOurTextKeepsTheUsersCopy();

    void chordWaitsForTheBorrowedFocus_data();
    void chordWaitsForTheBorrowedFocus();
    void keyWaitsWhileTheRestoreBorrowsTheFocus();
    void restoreWaitsForTheDeliveryUnderWay();
    void restoreWaitsForThePastedTextToShow_data();
    void restoreWaitsForThePastedTextToShow();
    void restoreWaitingForTheTextKeepsACopyMadeMeanwhile();
    void nextDeliveryWaitsForThePastedTextToShow_data();
    void nextDeliveryWaitsForThePastedTextToShow();
    void sendKey_data();
    void sendKey();
    void sendKeyMessageFollowsLanguage();
    void sendKeyChecksPermissionAfterFocus_data();
    void sendKeyChecksPermissionAfterFocus();
    void sendKeyRefusals_data();
    void sendKeyRefusals();

private:
    // One object for all tests, handed to L10n by address. A test changes the language by
    // inserting into it, even after its Fixture was built.
    FakeDefaults m_defaults;
};

// Each row gives the state of the desktop, the expected refusal and the exact list of questions
// asked. Because the list must match in full, a row fixes the order of the checks as well as where
// they stop.
void TestTextInjector::inspectFocus_data() {
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("secureInput");
    QTest::addColumn<Front>("front");
    QTest::addColumn<std::optional<FocusedElement>>("element");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    QTest::addColumn<QStringList>("asked");

    const QString trust = u"accessibility.isProcessTrusted"_s;
    const QString secure = u"secureInput.isEnabled"_s;
    const QString front = u"workspace.frontmostApplication"_s;
    const QString focus = u"accessibility.focusedElement 4242"_s;
    // The full order of questions. A refusal by an earlier check cuts the list short: with secure
    // input on, for instance, only trust and secure are asked, and neither the frontmost
    // application nor the element is looked up.
    const QStringList all{trust, secure, front, focus};
    const FocusedElement password{u"AXTextField"_s, u"AXSecureTextField"_s, true, false};

    // All the later conditions are bad as well, with secure input on, no frontmost application and
    // a password field. The trust message can win only if trust is asked first.
    QTest::newRow("no trust, before anything else")
        << false << true << Front::none << std::optional(password) << L10n::text(u"Mac 尚未授予辅助功能权限"_s)
        << QStringList{trust};
    QTest::newRow("secure input, before the frontmost check")
        << true << true << Front::none << std::optional(textField())
        << L10n::text(u"当前启用了安全键盘输入，请切换到普通输入框"_s) << QStringList{trust, secure};
    QTest::newRow("no frontmost application")
        << true << false << Front::none << std::optional(textField())
        << L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s) << QStringList{trust, secure, front};
    QTest::newRow("own process frontmost")
        << true << false << Front::own << std::optional(textField())
        << L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s) << QStringList{trust, secure, front};
    QTest::newRow("no focused element")
        << true << false << Front::other << std::optional<FocusedElement>()
        << u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s << all;
    QTest::newRow("password subrole with a text role")
        << true << false << Front::other << std::optional(password)
        << u"不操作密码框，请选择普通输入框"_s << all;
    // Not settable and a password at once: the password message shows that the subrole is judged
    // before the question whether the element takes text.
    QTest::newRow("password subrole, not settable")
        << true << false << Front::other
        << std::optional(FocusedElement{u"AXTextField"_s, u"AXSecureTextField"_s, false, false})
        << u"不操作密码框，请选择普通输入框"_s << all;
    QTest::newRow("settable text with an unknown role")
        << true << false << Front::other
        << std::optional(FocusedElement{u"AXWebArea"_s, {}, true, false}) << QString() << all;
    QTest::newRow("settable text without a role")
        << true << false << Front::other << std::optional(FocusedElement{{}, {}, true, false})
        << QString() << all;
    // These three roles are accepted on the role alone, with settable and terminal both false.
    // Other roles need one of the two flags.
    for (const QString &role : {u"AXTextField"_s, u"AXTextArea"_s, u"AXComboBox"_s})
        QTest::addRow("%s, not settable", qPrintable(role))
            << true << false << Front::other
            << std::optional(FocusedElement{role, {}, false, false}) << QString() << all;
    QTest::newRow("terminal") << true << false << Front::other
                              << std::optional(FocusedElement{u"AXTextArea"_s, {}, false, true})
                              << QString() << all;
    QTest::newRow("button refused")
        << true << false << Front::other
        << std::optional(FocusedElement{u"AXButton"_s, {}, false, false})
        << u"当前焦点不是可识别的文本输入框，请先点击输入框"_s << all;
    QTest::newRow("unknown role, not settable")
        << true << false << Front::other << std::optional(FocusedElement{})
        << u"当前焦点不是可识别的文本输入框，请先点击输入框"_s << all;
    QTest::newRow("role compared case-sensitively")
        << true << false << Front::other
        << std::optional(FocusedElement{u"axtextfield"_s, {}, false, false})
        << u"当前焦点不是可识别的文本输入框，请先点击输入框"_s << all;
    // Guards against treating a subrole of whatever kind as a password: a search field passes
    // through its text field role.
    QTest::newRow("other subrole is no password")
        << true << false << Front::other
        << std::optional(FocusedElement{u"AXTextField"_s, u"AXSearchField"_s, false, false})
        << QString() << all;
}

// Applies one row to the fakes, runs the inspection to its answer and reads the result as a
// variant: a FocusTarget when accepted, an InputError when refused.
void TestTextInjector::inspectFocus() {
    QFETCH(bool, trusted);
    QFETCH(bool, secureInput);
    QFETCH(Front, front);
    QFETCH(std::optional<FocusedElement>, element);
    QFETCH(QString, refusal);
    QFETCH(QStringList, asked);

    Fixture f;
    f.desktop.accessibility.trusted = trusted;
    f.desktop.secureInput.enabled = secureInput;
    f.desktop.accessibility.element = element;
    // Front::other needs no branch, since the Fixture already put an editor with a foreign pid in
    // front. Front::own takes the pid the fake reports for this process, which is what makes the
    // application count as our own.
    if (front == Front::none)
        f.desktop.workspace.frontmost.reset();
    else if (front == Front::own)
        f.desktop.workspace.frontmost = RunningApplication{f.desktop.workspace.ownPid, u"Q"_s};

    const TextInjector::Inspection result = inspectNow(*f.injector);
    // An empty refusal stands for acceptance. The target must then carry the very application and
    // element that were inspected, because a later step compares the frontmost application with it
    // before anything is typed.
    if (refusal.isEmpty()) {
        const auto *target = std::get_if<TextInjector::FocusTarget>(&result);
        QVERIFY(target);
        QCOMPARE(target->application, *f.desktop.workspace.frontmost);
        QCOMPARE(target->element, *element);
    } else {
        const auto *error = std::get_if<TextInjector::InputError>(&result);
        QVERIFY2(error, "inspectFocus accepted");
        QCOMPARE(error->message(), refusal);
        QCOMPARE(error->localizedDescription(), refusal);
    }
    // The inspection only asks; it types nothing and leaves the clipboard alone.
    QCOMPARE(f.desktop.log, asked);
}

// The Fixture is built while the language is Chinese and English is set afterwards, so the message
// has to be looked up when the delivery is refused, not when the injector is made.
void TestTextInjector::inspectFocusFollowsInterfaceLanguage() {
    Fixture f;
    f.desktop.workspace.frontmost.reset();
    m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    const DeliveryOutcome outcome = pasteNow(*f.injector, u"x"_s);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s));
    // The comparison above would also hold if neither side were translated. This one proves that
    // the English text really differs from the source text.
    QVERIFY(outcome.message != u"请先在其他 Mac App 中点选输入框，再从手机操作"_s);
}

// The answer alone does not settle the status: for alreadyEnabled, the trust found afterwards
// decides between an empty status, meaning nothing to report, and the failure message.
void TestTextInjector::requestAccess_data() {
    QTest::addColumn<Accessibility::TrustRequest>("answer");
    QTest::addColumn<bool>("trustedAfter");
    QTest::addColumn<QString>("status");

    const QString restart = L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s);
    const QString failed = u"无法开启辅助功能，请在系统设置中开启辅助功能后重试"_s;
    QTest::newRow("switched on") << Accessibility::TrustRequest::enabled << true << restart;
    QTest::newRow("could not switch on") << Accessibility::TrustRequest::failed << false << failed;
    QTest::newRow("already on and trusted")
        << Accessibility::TrustRequest::alreadyEnabled << true << QString();
    QTest::newRow("already on, still untrusted")
        << Accessibility::TrustRequest::alreadyEnabled << false << failed;
}

// Besides the status text, the request has to be made exactly once, and asking for access may not
// touch the keyboard at all, not even to prepare a press.
void TestTextInjector::requestAccess() {
    QFETCH(Accessibility::TrustRequest, answer);
    QFETCH(bool, trustedAfter);
    QFETCH(QString, status);

    Fixture f;
    f.desktop.accessibility.trusted = trustedAfter;
    f.desktop.accessibility.requestAnswer = answer;
    // Leaves the trust state to the row, so that trustedAfter is what the injector finds after its
    // request. The row that is already on but still untrusted depends on this.
    f.desktop.accessibility.requestGrantsTrust = false;
    QCOMPARE(f.injector->requestAccess(), status);
    QCOMPARE(f.desktop.logOf(u"accessibility.requestTrust"_s).size(), 1);
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
}

// Follows one paste through its whole life: snapshot, write, chord, the pending restore and the
// state after it. The scheduler stands still between the steps, so each intermediate state can be
// compared.
void TestTextInjector::pasteRestoresImageAfterDelay() {
    Fixture f;
    const QUuid tokenBefore = f.injector->restoreToken();

    const DeliveryOutcome outcome = pasteNow(*f.injector, u"你好"_s);
    QVERIFY(outcome.success);
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"你好"_s));
    QCOMPARE(f.injector->savedItems(), std::optional(QList<PasteboardItem>{pngItem()}));
    // The count remembered is the one after our own write. At the restore, an equal count means
    // that nobody has written since; a different one means the content must be looked at first.
    QCOMPARE(f.injector->savedChangeCount(), f.desktop.pasteboard.count);
    QVERIFY(f.injector->restorePending());
    // A successful paste takes a new token. A restore scheduled earlier still carries the old one
    // and can be told apart by it.
    QVERIFY(f.injector->restoreToken() != tokenBefore);
    QCOMPARE(f.scheduler.pendingDelays(), QList<double>{1.5});
    // Snapshot, then the write, then the keystroke, in this order.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s) + f.desktop.logOf(u"keys.post"_s),
             (QStringList{u"pasteboard.items"_s, u"pasteboard.clearContents"_s,
                          u"pasteboard.setString"_s, u"keys.post 0x76 control"_s}));
    // The list above joins two filtered logs, so it proves the order within each group but not
    // between them. Only this comparison of positions in the full log shows that the text was on
    // the clipboard before the chord went.
    QVERIFY(f.desktop.log.indexOf(u"pasteboard.setString"_s) <
            f.desktop.log.indexOf(u"keys.post 0x76 control"_s));

    // 1.49 and then 0.01 seconds add up to the delay of 1.5, so the text must stay up to the last
    // step and be gone right after it.
    f.scheduler.advance(1.49);
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"你好"_s));
    f.scheduler.advance(0.01);
    // Exactly what was saved: same types and bytes, no hint added.
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    // A finished restore drops all its state: no saved items, count back to 0 and nothing pending.
    // Items left behind would be taken for the user's clipboard by the next paste.
    QCOMPARE(f.injector->savedItems(), std::nullopt);
    QCOMPARE(f.injector->savedChangeCount(), 0);
    QVERIFY(!f.injector->restorePending());
    QCOMPARE(f.desktop.keyEvents.posted.size(), 1);
}

// The user's copy lands after 1.0 second, and the restore comes due 0.5 seconds later. It finds a
// changed count, reads the content, sees that it is not the pasted text and gives up its saved
// image.
void TestTextInjector::pasteKeepsUserCopyMadeMeanwhile() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"dictated"_s).success);
    f.scheduler.advance(1.0);
    const QList<PasteboardItem> copy{{{u"text/plain"_s, QByteArrayLiteral("user copy")}}};
    f.desktop.pasteboard.externalWrite(copy);
    // Clears the entries of the paste itself, so that what the log holds afterwards comes from the
    // restore alone.
    f.desktop.log.clear();

    f.scheduler.advance(0.5);
    QCOMPARE(f.desktop.pasteboard.content, copy);
    // Read (it might be a clipboard manager's copy of the dictation), never written to.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList{u"pasteboard.items"_s});
    QCOMPARE(f.injector->savedItems(), std::nullopt);
    QVERIFY(!f.injector->restorePending());
    QCOMPARE(f.injector->savedChangeCount(), 0);
    // A long wait after the due time shows that the restore was dropped rather than put off.
    f.scheduler.advance(10);
    QCOMPARE(f.desktop.pasteboard.content, copy);
}

// With the first paste at 0 and the second at 0.5 seconds, the restores come due at 1.5 and 2.0.
// The one at 1.5 belongs to the replaced token and must do nothing, or it would pull the second
// text away too early.
void TestTextInjector::secondPasteKeepsContentFromBeforeFirst() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    f.scheduler.advance(0.5);
    QVERIFY(pasteNow(*f.injector, u"second"_s).success);
    // The second paste found its predecessor's text and did not save it.
    QCOMPARE(f.desktop.logOf(u"pasteboard.items"_s).size(), 1);
    // Still the image from before the first paste. Had the second paste taken its own snapshot,
    // the user would get the first dictation back instead.
    QCOMPARE(f.injector->savedItems(), std::optional(QList<PasteboardItem>{pngItem()}));

    f.scheduler.advance(1.0); // the first paste's check is due now, and does nothing
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"second"_s));
    QVERIFY(f.injector->restorePending());
    f.scheduler.advance(0.5);
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    QVERIFY(!f.injector->restorePending());
    QCOMPARE(f.scheduler.pendingCount(), 0);
}

// Saved items can be an empty list, which is not the same as nullopt: the first says that the
// clipboard was empty and has to be emptied again, the second that nothing is waiting to be
// restored.
void TestTextInjector::pasteOnEmptyClipboardClearsItAgain() {
    Fixture f;
    f.desktop.pasteboard.content.clear();
    QVERIFY(pasteNow(*f.injector, u"text"_s).success);
    QCOMPARE(f.injector->savedItems(), std::optional(QList<PasteboardItem>()));
    f.desktop.log.clear();

    f.scheduler.advance(1.5);
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>());
    // Emptying takes a single clear, with no write of zero items after it. There is no read
    // either, because the count still matched our own write.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList{u"pasteboard.clearContents"_s});
    QCOMPARE(f.injector->savedItems(), std::nullopt);
}

// Each row stops the paste at a point before the clipboard is written. In frontmostAnswers, the
// first value answers the focus check and the second the repeated check just before the write.
void TestTextInjector::pasteLeavesClipboardUntouched_data() {
    QTest::addColumn<bool>("permitted");
    QTest::addColumn<bool>("prepareFails");
    QTest::addColumn<QList<std::optional<RunningApplication>>>("frontmostAnswers");
    QTest::addColumn<QString>("message");

    const RunningApplication editor{editorPid, u"Kate"_s};
    // Same name as the editor but another pid, so a comparison by name would miss the change of
    // application.
    const RunningApplication other{editorPid + 1, u"Kate"_s};
    const QString changed = u"无法准备粘贴，或输入焦点已变化，请重试"_s;
    const QString permission = L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s);
    using Answers = QList<std::optional<RunningApplication>>;

    QTest::newRow("no event permission") << false << false << Answers{editor} << permission;
    // Both things are wrong here, and the permission message has to win. For a key the order is
    // the other way round, as sendKeyChecksPermissionAfterFocus shows.
    QTest::newRow("no permission and focus changed")
        << false << false << Answers{editor, other} << permission;
    QTest::newRow("events cannot be created") << true << true << Answers{editor} << changed;
    QTest::newRow("other application frontmost")
        << true << false << Answers{editor, other} << changed;
    QTest::newRow("frontmost application gone")
        << true << false << Answers{editor, std::nullopt} << changed;
    // The row relies on 1000 being the pid that the fake workspace calls its own: the expected
    // message is the one for our own process in front.
    QTest::newRow("focus refused") << true << false << Answers{RunningApplication{1000, {}}}
                                   << L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s);
}

// Failing here means leaving no trace: no snapshot, no write, no press, no timer and no saved
// items. A paste that failed after clearing the clipboard would cost the user its content.
void TestTextInjector::pasteLeavesClipboardUntouched() {
    QFETCH(bool, permitted);
    QFETCH(bool, prepareFails);
    QFETCH(QList<std::optional<RunningApplication>>, frontmostAnswers);
    QFETCH(QString, message);

    Fixture f;
    f.desktop.keyEvents.permitted = permitted;
    f.desktop.keyEvents.prepareFails = prepareFails;
    f.desktop.workspace.nextFrontmost = frontmostAnswers;

    QCOMPARE(pasteNow(*f.injector, u"text"_s), (DeliveryOutcome{false, message}));
    QVERIFY(f.pasteboardUntouched());
    QCOMPARE(f.desktop.keyEvents.posted.size(), 0);
    QCOMPARE(f.scheduler.pendingDelays(), QList<double>()); // no restore
    QCOMPARE(f.injector->savedItems(), std::nullopt);
    QVERIFY(!f.injector->restorePending());
    // A press made ready but not posted is let go.
    QCOMPARE(f.desktop.keyEvents.released, f.desktop.keyEvents.prepared.size() - int(prepareFails));
}

// By the time the write fails, the clear before it has already removed the user's image. It is
// therefore put back on the spot, without a timer, and no chord goes, since it would paste the
// wrong content.
void TestTextInjector::pasteRestoresAtOnceWhenWriteFails() {
    Fixture f;
    f.desktop.pasteboard.setStringFails = true;
    QCOMPARE(pasteNow(*f.injector, u"text"_s),
             (DeliveryOutcome{false, u"无法准备剪贴板，请手动复制文字"_s}));
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    QCOMPARE(f.desktop.keyEvents.posted.size(), 0);
    QCOMPARE(f.scheduler.pendingDelays(), QList<double>()); // no restore
    QCOMPARE(f.injector->savedItems(), std::nullopt);
    QVERIFY(!f.injector->restorePending());
    // The second clear and writeItems are the repair. The trailing 1 is the number of items
    // written back, the one image item.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s),
             (QStringList{u"pasteboard.items"_s, u"pasteboard.clearContents"_s,
                          u"pasteboard.setString"_s, u"pasteboard.clearContents"_s,
                          u"pasteboard.writeItems 1"_s}));
}

// The first paste is still waiting to restore when the second fails to write. What must come back
// is the image saved before the first paste, not the first text that the second paste found.
void TestTextInjector::pasteWriteFailureDuringPendingRestore() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    const QUuid firstToken = f.injector->restoreToken();
    f.scheduler.advance(0.5);
    f.desktop.pasteboard.setStringFails = true;
    QVERIFY(!pasteNow(*f.injector, u"second"_s).success);
    // What the user had before the first paste is back at once.
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    // A failed paste takes no new token. The timer of the first paste therefore still fires with
    // the current one, and it is the finished restore that makes it do nothing.
    QCOMPARE(f.injector->restoreToken(), firstToken);
    f.desktop.log.clear();
    // 0.5 and 1.0 seconds reach the 1.5 at which the timer of the first paste fires. The empty
    // clipboard log shows that it neither reads nor writes by then.
    f.scheduler.advance(1.0);
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
}

// Terminals commonly keep Ctrl with a letter for the program running inside them and paste on
// Ctrl+Shift+V, so the terminal flag of the element picks the modifiers.
void TestTextInjector::pasteChord_data() {
    QTest::addColumn<FocusedElement>("element");
    QTest::addColumn<KeyModifiers>("modifiers");
    QTest::newRow("text field") << textField() << KeyModifiers::control;
    QTest::newRow("terminal") << FocusedElement{u"AXTextArea"_s, {}, false, true}
                              << KeyModifiers::controlShift;
}

// Compares prepared with posted as whole lists: exactly one press is made ready, and the same one
// is sent, with no second attempt using the other chord.
void TestTextInjector::pasteChord() {
    QFETCH(FocusedElement, element);
    QFETCH(KeyModifiers, modifiers);
    Fixture f;
    f.desktop.accessibility.element = element;
    QVERIFY(pasteNow(*f.injector, u"ls"_s).success);
    const FakeKeyEvents::Press press{KeySym::v, modifiers};
    QCOMPARE(f.desktop.keyEvents.prepared, QList<FakeKeyEvents::Press>{press});
    QCOMPARE(f.desktop.keyEvents.posted, QList<FakeKeyEvents::Press>{press});
}

// An empty name is treated like a missing one, or the message would show a gap where the
// application should stand.
void TestTextInjector::pasteMessage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("named") << u"zh-Hans"_s << std::optional(u"Kate"_s)
                           << u"已向 Kate 发出粘贴；请确认文字已出现在光标处"_s;
    QTest::newRow("unnamed") << u"zh-Hans"_s << std::optional<QString>()
                             << u"已向 当前应用 发出粘贴；请确认文字已出现在光标处"_s;
    QTest::newRow("empty name") << u"zh-Hans"_s << std::optional(QString())
                                << u"已向 当前应用 发出粘贴；请确认文字已出现在光标处"_s;
    QTest::newRow("unnamed, English")
        << u"en"_s << std::optional<QString>()
        << u"Paste sent to the current application; please check that the text appeared at the cursor"_s;
    // The name contains what looks like a placeholder. It must come out unchanged, so the inserted
    // name may not itself be searched for places to fill in.
    QTest::newRow("name with a placeholder")
        << u"zh-Hans"_s << std::optional(u"50%@ off"_s)
        << u"已向 50%@ off 发出粘贴；请确认文字已出现在光标处"_s;
}

void TestTextInjector::pasteMessage() {
    QFETCH(QString, language);
    QFETCH(std::optional<QString>, name);
    QFETCH(QString, message);
    m_defaults.values.insert(u"interfaceLanguage"_s, language);
    Fixture f;
    f.desktop.workspace.frontmost = RunningApplication{editorPid, name};
    QCOMPARE(pasteNow(*f.injector, u"x"_s), (DeliveryOutcome{true, message}));
}

// The text must reach the clipboard without trimming, without turning \r\n into \n and without
// losing characters outside the basic plane. An empty text also counts as a successful paste.
void TestTextInjector::pasteTextExactlyAsReceived_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("spaces") << u"  leading and trailing  "_s;
    QTest::newRow("line breaks") << u"one\ntwo\r\nthree\n"_s;
    QTest::newRow("tabs and non-ASCII") << u"\t中文 émoji 👍🏽 ä"_s;
    QTest::newRow("empty") << QString();
}

void TestTextInjector::pasteTextExactlyAsReceived() {
    QFETCH(QString, text);
    Fixture f;
    QVERIFY(pasteNow(*f.injector, text).success);
    // Compares what the write was given rather than the resulting content, and as a whole list, so
    // a second write of the same text would show up as well.
    QCOMPARE(f.desktop.pasteboard.strings, QStringList{text});
    // Dictations carry the hint that keeps them out of clipboard histories.
    const PasteboardItem secret{{hint, QByteArrayLiteral("secret")}};
    QCOMPARE(f.desktop.pasteboard.extraFormats, QList<PasteboardItem>{secret});
}

// Calls the restore directly instead of advancing time, which separates the token check from the
// timer. With the old token not even a read may happen; with the current one the image returns at
// once, although the delay has not passed.
void TestTextInjector::staleRestoreTokenDoesNothing() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    const QUuid first = f.injector->restoreToken();
    QVERIFY(pasteNow(*f.injector, u"second"_s).success);
    f.desktop.log.clear();
    f.injector->restoreIfUnchanged(first);
    QCOMPARE(f.desktop.log, QStringList());
    QVERIFY(f.injector->restorePending());
    f.injector->restoreIfUnchanged(f.injector->restoreToken());
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
}

// The scheduler outlives the injector here and still reaches the time at which the restore was
// due. The callback must notice that its injector is gone; otherwise it would work on a destroyed
// object.
void TestTextInjector::pendingRestoreDiesWithInjector() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"x"_s).success);
    f.injector.reset();
    f.desktop.log.clear();
    f.scheduler.advance(2);
    QCOMPARE(f.desktop.log, QStringList());
}

// Gives the reads as times after the chord and the moment at which the next delivery may go.
// Without a read that is fetchWait; each read starts a new quiet period of fetchQuiet, and
// fetchLimit caps the sum of it.
void TestTextInjector::nextDeliveryWaitsForThePasteToBeFetched_data() {
    QTest::addColumn<bool>("nextIsText");
    // When the target reads the pasted text, in seconds after the chord.
    QTest::addColumn<QList<double>>("reads");
    // When the next delivery goes ahead.
    QTest::addColumn<double>("settles");
    const double wait = TextInjector::fetchWait;
    const double quiet = TextInjector::fetchQuiet;
    QTest::newRow("key, the target reads the text") << false << QList<double>{0.05} << 0.05 + quiet;
    QTest::newRow("key, nobody asks for the text") << false << QList<double>{} << wait;
    // The read comes 0.05 seconds before the wait runs out, and the quiet period is still granted
    // in full, so the next delivery goes later than fetchWait alone would allow.
    QTest::newRow("key, the target reads late") << false << QList<double>{wait - 0.05}
                                                << wait - 0.05 + quiet;
    QTest::newRow("text, the target reads the first") << true << QList<double>{0.05}
                                                      << 0.05 + quiet;
    QTest::newRow("text, nobody asks for the first") << true << QList<double>{} << wait;
    // Chromium reads twice, and drops the paste when the content changed in between or right
    // after; on a loaded machine the second read came 90 ms after the first.
    QTest::newRow("text, the target reads twice") << true << QList<double>{0.05, 0.05 + quiet - 0.01}
                                                  << 0.05 + 2 * quiet - 0.01;
    QList<double> again;
    // Reads at half the quiet period never leave a gap long enough to settle, so only fetchLimit
    // can end this wait. The list runs past that limit, and the test stops using it there.
    for (double t = 0.05; t < 3; t += quiet / 2)
        again << t;
    QTest::newRow("text, the target reads again and again") << true << again
                                                            << TextInjector::fetchLimit;
}

// Toolkits paste asynchronously: a Return pressed before the target has fetched the text would
// act before the text arrives, and a second text would replace the first on the clipboard while
// the target is still reading it.
void TestTextInjector::nextDeliveryWaitsForThePasteToBeFetched() {
    QFETCH(bool, nextIsText);
    QFETCH(QList<double>, reads);
    QFETCH(double, settles);
    Fixture f;
    // From here on the target reads only when the test calls fetch. The chord alone no longer
    // counts as the text having been taken.
    f.desktop.pasteboard.holdFetches = true;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    const FakeKeyEvents::Press chord{KeySym::v, KeyModifiers::control};
    const FakeKeyEvents::Press enter{KeySym::returnKey, KeyModifiers::none};

    std::optional<DeliveryOutcome> next;
    const auto record = [&next](DeliveryOutcome outcome) { next = std::move(outcome); };
    if (nextIsText)
        f.injector->paste(u"second"_s, record);
    else
        f.injector->sendKey(RemoteKey::enter, record);
    // The second delivery has been accepted but not carried out: no outcome, no second press, and
    // the first text is still on the clipboard for the target to read.
    QVERIFY(!next);
    QCOMPARE(f.desktop.keyEvents.posted, QList<FakeKeyEvents::Press>{chord});
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"first"_s));

    // Time since the chord. The reads are absolute times, so each step advances by the difference
    // to the last one.
    double now = 0;
    for (const double read : reads) {
        if (read >= settles)
            break;
        f.scheduler.advance(read - now);
        now = read;
        QVERIFY2(!next, qPrintable(u"went ahead before the read at %1 s"_s.arg(read)));
        QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"first"_s));
        f.desktop.pasteboard.fetch();
    }
    // Stops 0.01 seconds short of the expected moment and then steps over it, which pins the
    // release from both sides.
    f.scheduler.advance(settles - 0.01 - now);
    QVERIFY2(!next, "went ahead too early");
    f.scheduler.advance(0.01);
    QVERIFY2(next && next->success, "did not go ahead in time");
    QCOMPARE(f.desktop.keyEvents.posted,
             (QList<FakeKeyEvents::Press>{chord, nextIsText ? chord : enter}));
    if (nextIsText)
        QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"second"_s));
    // The user's image still comes back once the last paste is done with the clipboard.
    f.desktop.pasteboard.fetch();
    // The long advance covers whatever is left of the waits and the restore delay, so the test
    // depends on the end state, not on the exact time of this restore.
    f.scheduler.advance(10);
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
}

void TestTextInjector::terminalChordWaitsForTheFormatsRequest_data() {
    QTest::addColumn<QString>("windowClass");
    // The terminal asks for our formats 50 ms after the text is on the clipboard (GNOME
    // Terminal enables its paste only then), or never before the chord.
    QTest::addColumn<bool>("asksFirst");
    // The chord waits for the request (or the bound).
    QTest::addColumn<bool>("waits");
    // The terminal fetches the text 20 ms after the chord, or never (it ignored the chord).
    QTest::addColumn<bool>("fetches");
    // The receipt says the paste was sent, or that the outcome is unknown.
    QTest::addColumn<bool>("known");
    QTest::newRow("asks first") << u"gnome-terminal-server"_s << true << true << true << true;
    // Whether it took the chord, its fetch tells later: the next delivery waits for that.
    QTest::newRow("asks first, no fetch yet")
        << u"gnome-terminal-server"_s << true << true << false << true;
    QTest::newRow("never asks first, unknown") << u"tilix"_s << false << true << true << true;
    // Without a window class nothing is known about the terminal, so it is treated like an
    // unfamiliar one and the chord waits up to the bound.
    QTest::newRow("no window class") << QString() << false << true << true << true;
    // GNOME Terminal asking too late ignores the chord: nothing says the text went in.
    QTest::newRow("never asks, never fetches")
        << u"gnome-terminal-server"_s << false << true << false << false;
    // The one row without a wait: for this window class the chord has to go at once, even though
    // no request for the formats has come.
    QTest::newRow("xfce4-terminal, asks on the chord")
        << u"xfce4-terminal"_s << false << false << true << true;
}

// The chord into a terminal waits until the terminal has heard our formats, at most the bound,
// every time; a terminal known to ask only on the chord is not kept waiting. A chord that went
// without that answer is reported as sent only once the terminal fetches the text.
void TestTextInjector::terminalChordWaitsForTheFormatsRequest() {
    QFETCH(QString, windowClass);
    QFETCH(bool, asksFirst);
    QFETCH(bool, waits);
    QFETCH(bool, fetches);
    QFETCH(bool, known);
    Fixture f;
    f.desktop.workspace.frontmost = RunningApplication{editorPid, u"Terminal"_s, windowClass};
    f.desktop.accessibility.element = FocusedElement{u"AXTextArea"_s, {}, false, true};
    // Requests for the formats and fetches of the text are both held, so the test decides
    // separately when the terminal does either.
    f.desktop.pasteboard.holdOffers = true;
    f.desktop.pasteboard.holdFetches = true;
    QList<DeliveryOutcome> outcomes;
    const auto record = [&outcomes](DeliveryOutcome outcome) { outcomes << outcome; };

    // Twice: what the first paste saw teaches nothing about the second.
    for (int paste = 1; paste <= 2; ++paste) {
        const QString text = u"text %1"_s.arg(paste);
        f.injector->paste(text, record);
        // Checked directly after the call, with no time advanced: the chord has to be posted
        // before paste returns.
        if (!waits) {
            QCOMPARE(f.desktop.keyEvents.posted.size(), paste);
        } else if (asksFirst) {
            QVERIFY2(f.desktop.keyEvents.posted.size() == paste - 1,
                     "the chord did not wait for the formats");
            // The chord is held for the whole 50 ms and goes as soon as the formats are asked for,
            // without further time passing, as the count after this block shows.
            f.scheduler.advance(0.05);
            QCOMPARE(f.desktop.keyEvents.posted.size(), paste - 1);
            f.desktop.pasteboard.offer();
        } else {
            // Nobody asks here, so the bound has to release the chord: not yet 0.01 seconds before
            // it, but right at it.
            f.scheduler.advance(TextInjector::offerWait - 0.01);
            QVERIFY2(f.desktop.keyEvents.posted.size() == paste - 1,
                     "the chord went before the bound");
            f.scheduler.advance(0.01);
        }
        QCOMPARE(f.desktop.keyEvents.posted.size(), paste);
        QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(text));
        // The wait is for the target's own request, not a clipboard manager's.
        QCOMPARE(f.desktop.pasteboard.offerProcesses, QList<qint64>(waits ? paste : 0, editorPid));
        // When the terminal asked, or needs no asking, the receipt goes together with the chord.
        // Otherwise it is still owed at this point, so after the first paste there are 0 outcomes
        // and after the second 1.
        const bool heard = asksFirst || !waits;
        QCOMPARE(outcomes.size(), paste - (heard ? 0 : 1));
        f.scheduler.advance(0.02);
        if (fetches)
            f.desktop.pasteboard.fetch();
        else
            f.scheduler.advance(TextInjector::fetchWait);
        QCOMPARE(outcomes.size(), paste);
        QVERIFY(outcomes.last().success);
        QCOMPARE(outcomes.last().message,
                 known ? u"已向 Terminal 发出粘贴；请确认文字已出现在光标处"_s
                       : u"Terminal 没有及时回应，文字可能已输入，请查看光标处"_s);
        // Lets the fetch wait of this paste end before the next pass. Otherwise the second paste
        // would be held back by the first, and the checks of the posted count would measure that
        // wait instead.
        f.scheduler.advance(TextInjector::fetchLimit);
    }
}

void TestTextInjector::clipboardManagerServingOurTextKeepsTheUsersCopy_data() {
    QTest::addColumn<QString>("pasted");
    // After the chord, a clipboard manager takes our text over with a copy of its own.
    QTest::addColumn<QString>("managerFormat");
    // The bytes the manager offers, which may differ from the pasted text, as in the row where the
    // last line break is missing.
    QTest::addColumn<QByteArray>("served");
    // Then the user copies a text of theirs (before the restore).
    QTest::addColumn<bool>("userCopies");
    // Or a second text is pasted before the restore.
    QTest::addColumn<bool>("secondPaste");
    // The accented letter takes two bytes in UTF-8, so a comparison that decoded the served bytes
    // in another encoding would not recognise the text.
    const QString text = u"dictated é"_s;
    const QString plain = u"text/plain"_s;
    QTest::newRow("served again") << text << plain << text.toUtf8() << false << false;
    QTest::newRow("served again, UTF-8 type")
        << text << FakePasteboard::plainText << text.toUtf8() << false << false;
    // clipman does that.
    QTest::newRow("served again without its last line break")
        << text + u"\n"_s << plain << text.toUtf8() << false << false;
    QTest::newRow("served again, then the user copies")
        << text << plain << text.toUtf8() << true << false;
    QTest::newRow("served again, then a second paste")
        << text << plain << text.toUtf8() << false << true;
}

// clipman (fed by wl-paste --watch) takes every new text over: our text on the clipboard is
// then another owner's, and the restore must still bring back the user's copy, never keep the
// dictation, and never put the user's copy over a Copy they made since.
void TestTextInjector::clipboardManagerServingOurTextKeepsTheUsersCopy() {
    // The manager's write changes the count just as a Copy by the user would, so the count cannot
    // tell them apart. The restore has to compare the content with the pasted text, and the rows
    // check both results.
    QFETCH(QString, pasted);
    QFETCH(QString, managerFormat);
    QFETCH(QByteArray, served);
    QFETCH(bool, userCopies);
    QFETCH(bool, secondPaste);
    Fixture f;
    QVERIFY(pasteNow(*f.injector, pasted).success);
    f.scheduler.advance(0.05);
    f.desktop.pasteboard.externalWrite({{{managerFormat, served}}});
    const QList<PasteboardItem> copy{{{FakePasteboard::plainText, QByteArrayLiteral("copied")}}};
    if (userCopies) {
        f.scheduler.advance(0.5);
        f.desktop.pasteboard.externalWrite(copy);
    }
    // At 0.65 seconds the second paste finds the manager's copy of the first text. It must
    // recognise it as ours and keep the saved image, or the final comparison would find the first
    // dictation on the clipboard.
    if (secondPaste) {
        f.scheduler.advance(0.6);
        QVERIFY(pasteNow(*f.injector, u"second"_s).success);
        QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"second"_s));
        f.scheduler.advance(0.05);
        f.desktop.pasteboard.externalWrite({{{managerFormat, QByteArrayLiteral("second")}}});
    }
    // Counted from the last event in the row, so the restore of the last paste has come due
    // whichever of the branches above ran.
    f.scheduler.advance(TextInjector::restoreDelay + 0.1);
    QVERIFY(!f.injector->restorePending());
    QCOMPARE(f.desktop.pasteboard.content, userCopies ? copy : QList<PasteboardItem>{pngItem()});
}

// Our own write borrowed the focus (wl-clipboard on mutter): the chord waits for it to come
// back, and a window that does not get it back gets no chord and no success receipt.
void TestTextInjector::chordWaitsForTheBorrowedFocus_data() {
    QTest::addColumn<int>("returned"); // 1 back, 0 not back, -1 never told
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::newRow("back") << 1 << true << u"已向 Kate 发出粘贴；请确认文字已出现在光标处"_s;
    QTest::newRow("not back") << 0 << false << u"无法准备粘贴，或输入焦点已变化，请重试"_s;
    QTest::newRow("never told") << -1 << false << u"无法准备粘贴，或输入焦点已变化，请重试"_s;
}

// The write happens inside the paste call, and the chord is then held until the fake reports the
// focus. The text is therefore already on the clipboard while there is neither a press nor an
// answer.
void TestTextInjector::chordWaitsForTheBorrowedFocus() {
    QFETCH(int, returned);
    QFETCH(bool, success);
    QFETCH(QString, message);
    const DeliveryOutcome outcome{success, message};
    Fixture f;
    f.desktop.pasteboard.writesBorrowFocus = true;
    std::optional<DeliveryOutcome> answer;
    f.injector->paste(u"dictated"_s, [&answer](DeliveryOutcome o) { answer = std::move(o); });
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"dictated"_s));
    QVERIFY2(f.desktop.keyEvents.posted.isEmpty(), "the chord went while the focus was away");
    QVERIFY(!answer);

    // The value -1 gives no report at all, and Delivery::deadline has to end the wait with the
    // same message as a focus that did not come back.
    if (returned >= 0)
        f.desktop.pasteboard.returnFocus(returned == 1);
    else
        f.scheduler.advance(Delivery::deadline);
    QVERIFY(answer);
    QCOMPARE(*answer, outcome);
    if (outcome.success) {
        const FakeKeyEvents::Press chord{KeySym::v, KeyModifiers::control};
        QCOMPARE(f.desktop.keyEvents.posted, QList<FakeKeyEvents::Press>{chord});
        f.desktop.pasteboard.returnFocus(true); // the restore's own write
        f.scheduler.advance(TextInjector::restoreDelay);
    } else {
        // Nothing typed, and the user's image back at once.
        QVERIFY(f.desktop.keyEvents.posted.isEmpty());
    }
    // On failure no time has been advanced after the answer, so the image must have been put back
    // together with it. On success it returns after restoreDelay.
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    QVERIFY(!f.injector->restorePending());
}

// A key that comes while the clipboard's restore borrows the focus goes once it is back.
void TestTextInjector::keyWaitsWhileTheRestoreBorrowsTheFocus() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    // Switched on after the paste is through, so its chord is not held and the write that borrows
    // the focus is the restore's.
    f.desktop.pasteboard.writesBorrowFocus = true;
    f.scheduler.advance(TextInjector::restoreDelay);
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    QVERIFY(f.desktop.pasteboard.focusBorrowed);

    std::optional<DeliveryOutcome> key;
    f.injector->sendKey(RemoteKey::left, [&key](DeliveryOutcome o) { key = std::move(o); });
    const FakeKeyEvents::Press chord{KeySym::v, KeyModifiers::control};
    QCOMPARE(f.desktop.keyEvents.posted, QList<FakeKeyEvents::Press>{chord});
    QVERIFY(!key);
    // The key goes within this call, with no time advanced: the return of the focus releases it,
    // not a timer.
    f.desktop.pasteboard.returnFocus(true);
    QVERIFY(key && key->success);
    QCOMPARE(f.desktop.keyEvents.posted,
             (QList<FakeKeyEvents::Press>{chord, {KeySym::left, KeyModifiers::none}}));
}

// The restore that comes due while a key is on its way waits for it: putting the clipboard back
// may borrow the focus that the key is going to.
void TestTextInjector::restoreWaitsForTheDeliveryUnderWay() {
    Fixture f;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);
    // Stops 0.1 seconds before the restore is due. The 0.2 seconds after the key is sent carry
    // time past that point while the key is still unanswered.
    f.scheduler.advance(TextInjector::restoreDelay - 0.1);
    f.desktop.keyEvents.holdPosts = true;
    std::optional<DeliveryOutcome> key;
    f.injector->sendKey(RemoteKey::left, [&key](DeliveryOutcome o) { key = std::move(o); });
    f.scheduler.advance(0.2);
    QVERIFY(!key);
    QCOMPARE(f.desktop.pasteboard.content, Fixture::pasted(u"first"_s));
    // The answer completes the key and also sets off the overdue restore, since the image is back
    // without another step of the scheduler.
    f.desktop.keyEvents.answerHeldPosts(true);
    QVERIFY(key && key->success);
    QCOMPARE(f.desktop.pasteboard.content, QList<PasteboardItem>{pngItem()});
    QVERIFY(!f.injector->restorePending());
}

// A target may read the clipboard late (Firefox under load on Wayland, where its read cannot be
// seen): where the pasted field can be read, the user's clipboard comes back only once the
// pasted text has shown there, and at the latest after a bound; the receipt goes at the chord
// all the same. A key sent after the paste is not taken for its text.
void TestTextInjector::restoreWaitsForThePastedTextToShow_data() {
    QTest::addColumn<QString>("field"); // readable, gone after the chord, count read late
    QTest::addColumn<int>("key"); // sent right after the paste; -1 none
    QTest::addColumn<double>("shownAt"); // seconds after the chord; negative: never
    QTest::addColumn<double>("restoredAt");
    const double delay = TextInjector::restoreDelay;
    const double check = TextInjector::shownCheckInterval;
    QTest::newRow("shown before the delay") << u"readable"_s << -1 << 0.2 << delay;
    // A text shown at 2.6 seconds is noticed by the next check. The expected value places it after
    // the fourth check that follows the delay and at or before the fifth.
    QTest::newRow("shown after the delay") << u"readable"_s << -1 << 2.6 << delay + 5 * check;
    QTest::newRow("never shown: the bound") << u"readable"_s << -1 << -1.0 << TextInjector::shownWait;
    // The key waits for the text up to its own bound, and then goes: its change of the count
    // is no sign of the text.
    QTest::newRow("Return before the text")
        << u"readable"_s << int(RemoteKey::enter) << 3.1 << delay + 7 * check;
    QTest::newRow("BackSpace before the text")
        << u"readable"_s << int(RemoteKey::delete_) << 3.1 << delay + 7 * check;
    QTest::newRow("Return after the text")
        << u"readable"_s << int(RemoteKey::enter) << 0.3 << delay;
    QTest::newRow("field gone after the chord") << u"gone"_s << -1 << -1.0 << delay;
    // An answer after the chord might count the pasted text already: not used.
    QTest::newRow("count answered after the chord") << u"late"_s << -1 << -1.0 << delay;
}

void TestTextInjector::restoreWaitsForThePastedTextToShow() {
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(double, shownAt);
    QFETCH(double, restoredAt);
    Fixture f;
    FakeEditableText &target = f.desktop.editableText;
    // Some text is in the field beforehand, so the field has a length to compare with and
    // BackSpace has a character to remove.
    target.text = u"kept"_s;
    // The address is what allows the field to be read. The Fixture's element has none, so tests
    // without this line restore after the plain delay.
    f.desktop.accessibility.element->address = {u":1.7"_s, u"/org/a11y/atspi/accessible/3"_s};
    f.injector->useInsertion(&target);
    f.desktop.pasteboard.holdFetches = true; // its reads unseen, as on Wayland
    // For "late", the answer to the read made before the chord is held back and released only
    // after the chord has gone. By then it can no longer serve as the length before the paste.
    target.holdCalls = field == u"late"_s;

    std::optional<DeliveryOutcome> receipt;
    f.injector->paste(u"dictated"_s, [&receipt](DeliveryOutcome o) { receipt = std::move(o); });
    // The receipt is there as soon as paste returns: the wait for the text to show holds back the
    // restore, not the answer.
    QCOMPARE(receipt, (DeliveryOutcome{true, u"已向 Kate 发出粘贴；请确认文字已出现在光标处"_s}));
    QCOMPARE(f.desktop.keyEvents.posted.size(), 1);
    if (field == u"late"_s) {
        target.holdCalls = false;
        target.answerHeld();
    }
    target.readFails = field == u"gone"_s;
    std::optional<DeliveryOutcome> keyReceipt;
    if (key >= 0)
        f.injector->sendKey(RemoteKey(RemoteKey::Value(key)),
                            [&keyReceipt](DeliveryOutcome o) { keyReceipt = std::move(o); });

    const double step = 0.05;
    double now = 0;
    bool keyTaken = false;
    std::optional<double> restored;
    // The loop plays the target application in steps of 0.05 seconds and notes when the image
    // returns. The extra second past shownWait lets a missing restore end as a failed check
    // instead of an endless loop.
    while (!restored && now < TextInjector::shownWait + 1) {
        f.scheduler.advance(step);
        now += step;
        // The field takes the key once it is posted, and the paste when it reads it.
        if (!keyTaken && f.desktop.keyEvents.posted.size() == 2) {
            keyTaken = true;
            if (key == RemoteKey::enter)
                target.text += u'\n';
            else
                target.text.chop(1);
        }
        // Adding 0.05 again and again leaves a tiny rounding error, so the tolerance keeps a text
        // due at 0.2 from slipping by one step. The check for the text makes sure that it is added
        // once.
        if (shownAt >= 0 && now >= shownAt - 1e-9 && !target.text.contains(u"dictated"_s))
            target.text += u"dictated"_s;
        if (f.desktop.pasteboard.content == QList<PasteboardItem>{pngItem()})
            restored = now;
    }
    QVERIFY2(restored, "the user's clipboard never came back");
    // Time is sampled at multiples of the step, so half a step of tolerance accepts the expected
    // sample and rejects its neighbours.
    QVERIFY2(qAbs(*restored - restoredAt) < step / 2,
             qPrintable(u"restored after %1 s, not %2 s"_s.arg(*restored).arg(restoredAt)));
    QVERIFY(!f.injector->restorePending());
    if (key >= 0)
        QVERIFY(keyReceipt && keyReceipt->success);
    // Read no more once the restore is done, and never more often than the checks' pace.
    const qsizetype reads = f.desktop.logOf(u"editable.readState"_s).size();
    QVERIFY2(reads <= 2 + 2 * (TextInjector::shownWait - TextInjector::fetchWait) /
                              TextInjector::shownCheckInterval,
             qPrintable(u"%1 reads"_s.arg(reads)));
    // After the restore, neither a timer nor a read of the field may be left over: ten more
    // seconds add no read, and the scheduler ends empty.
    f.scheduler.advance(10);
    QCOMPARE(f.desktop.logOf(u"editable.readState"_s).size(), reads);
    QCOMPARE(f.scheduler.pendingCount(), 0);
}

// Where nobody is seen reading the clipboard, the next text or key waits for the pasted text to
// show in the field (a key would act before it; a paste's write would cut its read off), up to
// a bound; a field that cannot tell is waited for as before.
void TestTextInjector::nextDeliveryWaitsForThePastedTextToShow_data() {
    QTest::addColumn<bool>("nextIsText");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<double>("shownAt"); // negative: never
    QTest::addColumn<double>("goesAt");
    const double wait = TextInjector::fetchWait;
    const double check = TextInjector::shownCheckInterval;
    // The text shows at 0.1 seconds, yet the key still waits for fetchWait: an early sign of the
    // text does not shorten that first wait, and the checks extend it only when needed.
    QTest::newRow("key, shown at once") << false << true << 0.1 << wait;
    QTest::newRow("key, shown late") << false << true << 0.9 << wait + 2 * check;
    QTest::newRow("key, never shown") << false << true << -1.0 << TextInjector::fetchShownLimit;
    QTest::newRow("text, shown late") << true << true << 1.2 << wait + 3 * check;
    QTest::newRow("text, never shown") << true << true << -1.0 << TextInjector::fetchShownLimit;
    // An unreadable field gives no sign either way, so fetchWait alone decides and the longer
    // fetchShownLimit does not apply.
    QTest::newRow("key, field unreadable") << false << false << -1.0 << wait;
}

void TestTextInjector::nextDeliveryWaitsForThePastedTextToShow() {
    QFETCH(bool, nextIsText);
    QFETCH(bool, readable);
    QFETCH(double, shownAt);
    QFETCH(double, goesAt);
    Fixture f;
    FakeEditableText &target = f.desktop.editableText;
    f.desktop.accessibility.element->address = {u":1.7"_s, u"/org/a11y/atspi/accessible/3"_s};
    f.injector->useInsertion(&target);
    // No fetch is ever released in this test, so the shown text is the one sign that can end the
    // wait before its bound.
    f.desktop.pasteboard.holdFetches = true;
    target.readFails = !readable;
    QVERIFY(pasteNow(*f.injector, u"first"_s).success);

    std::optional<DeliveryOutcome> next;
    const auto answered = [&next](DeliveryOutcome o) { next = std::move(o); };
    if (nextIsText)
        f.injector->paste(u"second"_s, answered);
    else
        f.injector->sendKey(RemoteKey::left, answered);
    const double step = 0.05;
    double now = 0;
    std::optional<double> went;
    // Each pass moves time by one step, shows the text in the still empty field when it is due and
    // looks for a second posted press, which is the next delivery going ahead.
    while (!went && now < TextInjector::fetchShownLimit + 1) {
        f.scheduler.advance(step);
        now += step;
        if (shownAt >= 0 && now >= shownAt - 1e-9 && target.text.isEmpty())
            target.text = u"first"_s;
        if (f.desktop.keyEvents.posted.size() == 2)
            went = now;
    }
    QVERIFY2(went, "the next delivery never went");
    QVERIFY2(qAbs(*went - goesAt) < step / 2,
             qPrintable(u"went after %1 s, not %2 s"_s.arg(*went).arg(goesAt)));
    QVERIFY(next && next->success);
}

// A Copy of the user's while the restore waits for the pasted text stays, and the waiting ends.
void TestTextInjector::restoreWaitingForTheTextKeepsACopyMadeMeanwhile() {
    Fixture f;
    f.desktop.accessibility.element->address = {u":1.7"_s, u"/org/a11y/atspi/accessible/3"_s};
    f.injector->useInsertion(&f.desktop.editableText);
    QVERIFY(pasteNow(*f.injector, u"dictated"_s).success);
    f.scheduler.advance(2.0);
    QVERIFY(f.injector->restorePending());
    const QList<PasteboardItem> copy{{{u"text/plain"_s, QByteArrayLiteral("user copy")}}};
    f.desktop.pasteboard.externalWrite(copy);
    f.scheduler.advance(TextInjector::shownCheckInterval);
    QVERIFY(!f.injector->restorePending());
    QCOMPARE(f.desktop.pasteboard.content, copy);
    f.desktop.log.clear();
    f.scheduler.advance(10);
    // The whole log is compared, not just the clipboard entries, so a further check that read the
    // field would fail here too.
    QCOMPARE(f.desktop.log, QStringList());
    QCOMPARE(f.desktop.pasteboard.content, copy);
}

// The numbers are X11 keysyms. Note that delete_ stands for 0xff08, BackSpace, which removes the
// character before the cursor; it is not the forward Delete key.
void TestTextInjector::sendKey_data() {
    QTest::addColumn<RemoteKey>("key");
    QTest::addColumn<quint32>("keysym");
    QTest::addColumn<QString>("message");
    QTest::newRow("enter") << RemoteKey(RemoteKey::enter) << quint32(0xff0d)
                           << u"已向 Kate 发出回车键"_s;
    QTest::newRow("delete") << RemoteKey(RemoteKey::delete_) << quint32(0xff08)
                            << u"已向 Kate 发出退格键"_s;
    QTest::newRow("up") << RemoteKey(RemoteKey::up) << quint32(0xff52) << u"已向 Kate 发出上键"_s;
    QTest::newRow("down") << RemoteKey(RemoteKey::down) << quint32(0xff54)
                          << u"已向 Kate 发出下键"_s;
    QTest::newRow("left") << RemoteKey(RemoteKey::left) << quint32(0xff51)
                          << u"已向 Kate 发出左键"_s;
    QTest::newRow("right") << RemoteKey(RemoteKey::right) << quint32(0xff53)
                           << u"已向 Kate 发出右键"_s;
}

void TestTextInjector::sendKey() {
    QFETCH(RemoteKey, key);
    QFETCH(quint32, keysym);
    QFETCH(QString, message);
    // Checks the mapping by itself first, so that a wrong keysym is told apart from a fault in the
    // delivery.
    QCOMPARE(TextInjector::keyCode(key), keysym);

    Fixture f;
    QCOMPARE(sendKeyNow(*f.injector, key), (DeliveryOutcome{true, message}));
    const FakeKeyEvents::Press press{keysym, KeyModifiers::none};
    QCOMPARE(f.desktop.keyEvents.posted, QList<FakeKeyEvents::Press>{press});
    // Key delivery never touches the clipboard.
    QVERIFY(f.pasteboardUntouched());
    QCOMPARE(f.scheduler.pendingDelays(), QList<double>()); // no restore
    // Fixes the order for a key: the press is prepared first, then the permission is asked, and
    // only then is it posted.
    QCOMPARE(f.desktop.logOf(u"keys."_s),
             (QStringList{u"keys.prepare "_s + FakeKeyEvents::describe(press),
                          u"keys.isPostingPermitted"_s,
                          u"keys.post "_s + FakeKeyEvents::describe(press)}));
}

// Both keys go through the same injector with the language changed in between, so the receipt must
// be worded anew for each delivery.
void TestTextInjector::sendKeyMessageFollowsLanguage() {
    Fixture f;
    f.desktop.workspace.frontmost = RunningApplication{editorPid, std::nullopt};
    QCOMPARE(sendKeyNow(*f.injector, RemoteKey::left).message, u"已向 当前应用 发出左键"_s);
    m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    QCOMPARE(sendKeyNow(*f.injector, RemoteKey::left).message,
             u"Sent to the current application: the Left key"_s);
}

// When several things are wrong at once, a key and a paste name different ones: a key reports the
// focus or the failed press before the missing permission, a paste reports the permission first.
// The single faults show each message on its own.
void TestTextInjector::sendKeyChecksPermissionAfterFocus_data() {
    QTest::addColumn<bool>("permitted");
    QTest::addColumn<bool>("prepareFails");
    QTest::addColumn<bool>("focusChanged");
    QTest::addColumn<QString>("keyMessage");
    QTest::addColumn<QString>("pasteMessage");

    const QString keyFailed = u"无法发送按键，请检查输入焦点"_s;
    const QString pasteFailed = u"无法准备粘贴，或输入焦点已变化，请重试"_s;
    const QString permission = L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s);
    QTest::newRow("no permission, focus changed")
        << false << false << true << keyFailed << permission;
    QTest::newRow("no permission, events cannot be made")
        << false << true << false << keyFailed << permission;
    QTest::newRow("no permission only") << false << false << false << permission << permission;
    QTest::newRow("focus changed only") << true << false << true << keyFailed << pasteFailed;
    QTest::newRow("events cannot be made only")
        << true << true << false << keyFailed << pasteFailed;
}

void TestTextInjector::sendKeyChecksPermissionAfterFocus() {
    QFETCH(bool, permitted);
    QFETCH(bool, prepareFails);
    QFETCH(bool, focusChanged);
    QFETCH(QString, keyMessage);
    QFETCH(QString, pasteMessage);

    const RunningApplication editor{editorPid, u"Kate"_s};
    const RunningApplication other{editorPid + 7, u"Kate"_s};
    // A fresh Fixture for each kind of delivery, since the answers queued in nextFrontmost and the
    // log of the first run would otherwise carry over into the second.
    for (bool isKey : {true, false}) {
        Fixture f;
        f.desktop.keyEvents.permitted = permitted;
        f.desktop.keyEvents.prepareFails = prepareFails;
        if (focusChanged)
            f.desktop.workspace.nextFrontmost = {editor, other};
        const DeliveryOutcome outcome =
            isKey ? sendKeyNow(*f.injector, RemoteKey::enter) : pasteNow(*f.injector, u"x"_s);
        QCOMPARE(outcome, (DeliveryOutcome{false, isKey ? keyMessage : pasteMessage}));
        QCOMPARE(f.desktop.keyEvents.posted.size(), 0);
        QVERIFY(f.pasteboardUntouched());
    }
}

// These refusals come from the same focus rules that a paste follows, with the same messages. The
// rows make sure that a key does not get around them.
void TestTextInjector::sendKeyRefusals_data() {
    QTest::addColumn<bool>("secureInput");
    QTest::addColumn<Front>("front");
    QTest::addColumn<FocusedElement>("element");
    QTest::addColumn<QString>("message");
    QTest::newRow("own window frontmost")
        << false << Front::own << textField() << L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s);
    QTest::newRow("keyboard grabbed")
        << true << Front::other << textField() << L10n::text(u"当前启用了安全键盘输入，请切换到普通输入框"_s);
    QTest::newRow("password field")
        << false << Front::other
        << FocusedElement{u"AXTextField"_s, u"AXSecureTextField"_s, true, false}
        << u"不操作密码框，请选择普通输入框"_s;
}

void TestTextInjector::sendKeyRefusals() {
    QFETCH(bool, secureInput);
    QFETCH(Front, front);
    QFETCH(FocusedElement, element);
    QFETCH(QString, message);
    Fixture f;
    f.desktop.secureInput.enabled = secureInput;
    f.desktop.accessibility.element = element;
    if (front == Front::own)
        f.desktop.workspace.frontmost = RunningApplication{f.desktop.workspace.ownPid, {}};
    QCOMPARE(sendKeyNow(*f.injector, RemoteKey::left), (DeliveryOutcome{false, message}));
    // The filter covers preparing and the permission question as well, so a refused key must stop
    // before a press is even made.
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
}

// Runs without an application object, which is enough because time comes from the fake scheduler
// and not from an event loop. The include after it is needed because the class with Q_OBJECT is
// defined in a source file.
QTEST_APPLESS_MAIN(TestTextInjector)
#include "tst_textinjector.moc"
