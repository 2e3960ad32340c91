// Texts inserted in place through a field's editable text, on the fakes: the toolkits' units,
// the selection, the caret, the fallback to paste and the refusals.
#include "DeliverNow.h"
#include "FakeDefaults.h"
#include "FakeDesktop.h"
#include "FakeScheduler.h"
#include "L10n.h"
#include "TextInjector.h"

#include <QTest>

using namespace Qt::StringLiterals;

// QTest::addColumn and QFETCH pass values through Qt's meta-type system, so a type of our own that
// serves as a data column is declared to it here, at global scope.
Q_DECLARE_METATYPE(TextCounting)
Q_DECLARE_METATYPE(FakeEditableText::CaretAfterInsert)

namespace {

constexpr qint64 editorPid = 4242;
// An address has two parts, and both count for identity: insertionThatChangesNothing() moves the
// focus to "another field" by changing the path alone.
const ElementAddress fieldAddress{u":1.42"_s, u"/org/a11y/atspi/accessible/7"_s};
// Chosen so that the three ways of counting disagree. It has 8 characters; the emoji is a
// surrogate pair, which makes 9 UTF-16 units; in UTF-8 it takes 2+1+3+1+4+1+3+3 = 18 bytes. The
// numbers 8, 9 and 18 in the expected calls below come from here, so a change to this text changes
// them too.
const QString dictation = u"é € 😀 中文"_s;

// The element that qualifies for insertion: third value true, fourth (terminal) false, and an
// address. The rows of fallsBackToPaste_data() each take one of these away and get a paste
// instead.
FocusedElement editableField() {
    FocusedElement element{u"AXTextField"_s, {}, true, false};
    element.address = fieldAddress;
    return element;
}

// The injector works on these same fakes, not on copies, so a test can change them after
// construction and the next delivery sees it. It is declared last and therefore destroyed first,
// while the fakes it uses still exist. It sits in a unique_ptr so that a test can release it in
// the middle of a delivery.
struct Fixture {
    FakeDesktop desktop;
    FakeScheduler scheduler;
    std::unique_ptr<TextInjector> injector;

    Fixture() {
        desktop.workspace.frontmost = RunningApplication{editorPid, u"Text Editor"_s};
        desktop.accessibility.element = editableField();
        // The user's own clipboard content is an image, not text, so a test that finds it again
        // after a paste knows that it was put back and is not the dictated text left behind.
        desktop.pasteboard.content = {{{u"image/png"_s, QByteArrayLiteral("png")}}};
        injector = std::make_unique<TextInjector>(desktop.workspace, desktop.accessibility,
                                                  desktop.secureInput, desktop.keyEvents,
                                                  desktop.pasteboard, scheduler);
        // Insertion is switched on by handing over the editable-text port; a test that wants the
        // paste passes nullptr instead.
        injector->useInsertion(&desktop.editableText);
    }
    // A delivery whose field is given its moment to show the change, on virtual time.
    DeliveryOutcome enterGivingTime(const QString &text) {
        // Stays empty until the callback runs, which tells "no answer yet" apart from an answer
        // that reports failure.
        std::optional<DeliveryOutcome> outcome;
        injector->enterText(text, [&outcome](DeliveryOutcome result) { outcome = result; });
        // Time moves one readBackDelay per step and stops at the first answer, so later timers,
        // such as the one that restores the clipboard, are not run through by accident. Ten steps
        // bound the wait if no answer comes.
        for (int step = 0; step < 10 && !outcome; ++step)
            scheduler.advance(TextInjector::readBackDelay);
        // Silence becomes a failed outcome with a text of its own, so the comparison in the test
        // fails with a readable message instead of reading an empty optional.
        return outcome.value_or(DeliveryOutcome{false, u"(never answered)"_s});
    }
    // Looked up at call time, in the language set at that moment, so it must be called after
    // init() has set the defaults.
    QString insertMessage() const {
        return L10n::text(u"已在 %@ 的光标处输入文字"_s, {u"Text Editor"_s});
    }
    QString pasteMessage() const {
        return L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s, {u"Text Editor"_s});
    }
};

} // namespace

class TestTextInsertion final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before each test function and each data row. The language has to be set
    // again every time because m_defaults lives as long as the test object, and
    // surfaceThatHidesItsField() switches it to English.
    void init() {
        m_defaults.values.insert(u"interfaceLanguage"_s, u"zh-Hans"_s);
        L10n::setDefaults(&m_defaults);
    }
    // L10n holds a pointer to a member of this object, so it is taken back after each test rather
    // than left to outlive the object.
    void cleanup() { L10n::setDefaults(nullptr); }

    void insertsInPlace_data();
    void insertsInPlace();
    void unitsOfEachCounting();
    void fallsBackToPaste_data();
    void fallsBackToPaste();
    void fallbackWriteThatDoesNotTake();
    void keysNotPermittedSayWhatToAllow_data();
    void keysNotPermittedSayWhatToAllow();
    void refusals_data();
    void refusals();
    void failureAfterInspection_data();
    void failureAfterInspection();
    void caretFailureStillDelivers();
    void surfaceThatHidesItsField();
    void insertionThatChangesNothing_data();
    void insertionThatChangesNothing();
    void applicationThatIgnoredAnInsertionGetsThePaste();
    void insertionShownOnTheNextTurn();
    void injectorGoneWhileFieldAnswers();
    void everyDeliveryEndsByItsDeadline_data();
    void everyDeliveryEndsByItsDeadline();
    void injectorGoneDuringADelivery();

private:
    FakeDefaults m_defaults;
};

// Each row gives the field before the insertion, the text, and the field after it. Caret and
// selection are in the offsets of the row's counting, so the same visible place can have different
// numbers. The last column is the full ordered log of calls: insert is followed by offset and
// length, delete by start and end.
void TestTextInsertion::insertsInPlace_data() {
    QTest::addColumn<TextCounting>("counting");
    QTest::addColumn<FakeEditableText::CaretAfterInsert>("caretAfterInsert");
    QTest::addColumn<QString>("before");
    QTest::addColumn<qint64>("caret");
    QTest::addColumn<qint64>("selectionStart");
    QTest::addColumn<qint64>("selectionEnd");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("after");
    QTest::addColumn<qint64>("caretAfter");
    QTest::addColumn<QStringList>("calls");

    using Caret = FakeEditableText::CaretAfterInsert;
    const auto gtk = TextCounting::charactersAndUtf8Bytes;
    const auto qt = TextCounting::utf16Units;
    // It appears twice in each row: once to learn text, caret and selection before the change, and
    // once after the insertion to see that the text really arrived.
    const QString read = u"editable.readState"_s;

    // GTK 4 leaves the caret before the insertion, GTK 3 after it, Qt line edits at the end.
    QTest::newRow("GTK, empty field")
        << gtk << Caret::before << QString() << qint64(0) << qint64(0) << qint64(0) << dictation
        << dictation << qint64(8)
        << QStringList{read, u"editable.insert 0 18"_s, read, u"editable.setCaret 8"_s};
    // Both numbers are UTF-16 units here: length 9, and the caret goes from 0 to 0 + 9.
    QTest::newRow("Qt, empty field")
        << qt << Caret::atEnd << QString() << qint64(0) << qint64(0) << qint64(0) << dictation
        << dictation << qint64(9)
        << QStringList{read, u"editable.insert 0 9"_s, read, u"editable.setCaret 9"_s};
    // The field leaves its caret at the end, offset 13, but the text went in at 2 and is 9 units
    // long. The caret therefore has to be set to 2 + 9 = 11, just before "cd".
    QTest::newRow("Qt, caret inside, moved to the end by the field")
        << qt << Caret::atEnd << u"abcd"_s << qint64(2) << qint64(0) << qint64(0) << dictation
        << u"abé € 😀 中文cd"_s << qint64(11)
        << QStringList{read, u"editable.insert 2 9"_s, read, u"editable.setCaret 11"_s};
    // The caret at 2 stands after "a" and the emoji, one character each. The new character is 3
    // bytes long but moves the caret by only 1, to 3.
    QTest::newRow("GTK, caret after an emoji counts characters")
        << gtk << Caret::after << u"a😀b"_s << qint64(2) << qint64(0) << qint64(0) << u"中"_s
        << u"a😀中b"_s << qint64(3)
        << QStringList{read, u"editable.insert 2 3"_s, read, u"editable.setCaret 3"_s};
    // The same place as in the row above is offset 3 here, since the emoji takes two units. The
    // inserted character is one unit long, so the caret ends at 4.
    QTest::newRow("Qt, caret after an emoji counts UTF-16 units")
        << qt << Caret::atEnd << u"a😀b"_s << qint64(3) << qint64(0) << qint64(0) << u"中"_s
        << u"a😀中b"_s << qint64(4)
        << QStringList{read, u"editable.insert 3 1"_s, read, u"editable.setCaret 4"_s};
    // LibreOffice takes the insertion's length in UTF-8 bytes and puts its caret in UTF-16
    // units: counted as GTK, the caret lands one place short after each emoji.
    const auto libreOffice = TextCounting::libreOffice;
    // A mix of the two other countings: the length is 18 as for GTK, the caret 9 as for Qt.
    QTest::newRow("LibreOffice, empty field")
        << libreOffice << Caret::before << QString() << qint64(0) << qint64(0) << qint64(0)
        << dictation << dictation << qint64(9)
        << QStringList{read, u"editable.insert 0 18"_s, read, u"editable.setCaret 9"_s};
    // Offset 3 is after "a" (1) and the emoji (2). The inserted text is 3 + 4 = 7 bytes long but 1
    // + 2 = 3 units wide, so the caret goes to 6.
    QTest::newRow("LibreOffice, caret after an emoji")
        << libreOffice << Caret::before << u"a😀b"_s << qint64(3) << qint64(0) << qint64(0)
        << u"中😀"_s << u"a😀中😀b"_s << qint64(6)
        << QStringList{read, u"editable.insert 3 7"_s, read, u"editable.setCaret 6"_s};
    // The selection is deleted first, and the text then goes in at the selection's start, 6, not
    // at the old caret, 11, which no longer exists once the field has shrunk to 6 characters. One
    // emoji is 4 bytes and one character, hence length 4 and caret 7.
    QTest::newRow("GTK, selection replaced")
        << gtk << Caret::before << u"hello world"_s << qint64(11) << qint64(6) << qint64(11)
        << u"😀"_s << u"hello 😀"_s << qint64(7)
        << QStringList{read, u"editable.delete 6 11"_s, u"editable.insert 6 4"_s, read,
                       u"editable.setCaret 7"_s};
    // Start 2 and end 0 are put in order before the deletion, which asks for 0 to 2. The text then
    // goes in at the lower end.
    QTest::newRow("Qt, selection made backwards")
        << qt << Caret::atEnd << u"中文abc"_s << qint64(0) << qint64(2) << qint64(0) << u"x"_s
        << u"xabc"_s << qint64(1)
        << QStringList{read, u"editable.delete 0 2"_s, u"editable.insert 0 1"_s, read,
                       u"editable.setCaret 1"_s};
    // Line breaks count like other characters. The first line has 8 characters and 11 bytes with
    // its break, the second 7 of each, which gives caret 15 and length 18.
    QTest::newRow("GTK, multi-line text with a line break")
        << gtk << Caret::before << u"end"_s << qint64(0) << qint64(0) << qint64(0)
        << u"first 😀\nsecond\n"_s << u"first 😀\nsecond\nend"_s << qint64(15)
        << QStringList{read, u"editable.insert 0 18"_s, read, u"editable.setCaret 15"_s};
    // A caret of -1 is not used as an offset: the insertion goes to 2, the length of "ab", and the
    // caret then to 3.
    QTest::newRow("caret not told: the end of the field")
        << gtk << Caret::before << u"ab"_s << qint64(-1) << qint64(0) << qint64(0) << u"c"_s
        << u"abc"_s << qint64(3)
        << QStringList{read, u"editable.insert 2 1"_s, read, u"editable.setCaret 3"_s};
    // Nothing is trimmed, neither from the text nor from its length: two spaces, one letter and
    // two spaces make 5.
    QTest::newRow("spaces kept exactly")
        << qt << Caret::atEnd << QString() << qint64(0) << qint64(0) << qint64(0) << u"  x  "_s
        << u"  x  "_s << qint64(5)
        << QStringList{read, u"editable.insert 0 5"_s, read, u"editable.setCaret 5"_s};
}

void TestTextInsertion::insertsInPlace() {
    QFETCH(TextCounting, counting);
    QFETCH(FakeEditableText::CaretAfterInsert, caretAfterInsert);
    QFETCH(QString, before);
    QFETCH(qint64, caret);
    QFETCH(qint64, selectionStart);
    QFETCH(qint64, selectionEnd);
    QFETCH(QString, inserted);
    QFETCH(QString, after);
    QFETCH(qint64, caretAfter);
    QFETCH(QStringList, calls);

    Fixture f;
    FakeEditableText &field = f.desktop.editableText;
    field.counting = counting;
    field.caretAfterInsert = caretAfterInsert;
    field.text = before;
    field.caret = caret;
    field.selectionStart = selectionStart;
    field.selectionEnd = selectionEnd;

    const DeliveryOutcome outcome = enterNow(*f.injector, inserted);
    QCOMPARE(outcome.message, f.insertMessage());
    QVERIFY(outcome.success);
    QCOMPARE(field.text, after);
    QCOMPARE(field.caret, caretAfter);
    // The whole log is compared, so an extra read, a second insertion or a changed order fails the
    // test even if the final text is right.
    QCOMPARE(f.desktop.logOf(u"editable."_s), calls);
    QCOMPARE(field.lastElement, fieldAddress);
    // No clipboard, no key, no restore timer.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
    // Deadlines run on this scheduler too, so an empty list also says that the finished delivery
    // left no deadline waiting.
    QVERIFY(f.scheduler.pendingDelays().isEmpty());
}

// lengthIn() gives the length passed along with an insertion, offsetsIn() the distance the caret
// has to move past it. They are separate because a toolkit may count the two differently: 18 and 8
// for GTK, 18 and 9 for LibreOffice, and 9 for both with Qt.
void TestTextInsertion::unitsOfEachCounting() {
    const auto gtk = TextCounting::charactersAndUtf8Bytes;
    const auto qt = TextCounting::utf16Units;
    QCOMPARE(TextInjector::lengthIn(gtk, dictation), 18);
    QCOMPARE(TextInjector::offsetsIn(gtk, dictation), 8);
    QCOMPARE(TextInjector::lengthIn(qt, dictation), 9);
    QCOMPARE(TextInjector::offsetsIn(qt, dictation), 9);
    QCOMPARE(TextInjector::lengthIn(TextCounting::libreOffice, dictation), 18);
    QCOMPARE(TextInjector::offsetsIn(TextCounting::libreOffice, dictation), 9);
    // A carriage return with a line feed is two characters, not one line break.
    QCOMPARE(TextInjector::offsetsIn(gtk, u"\r\n"_s), 2);
    QCOMPARE(TextInjector::offsetsIn(gtk, QString()), 0);
    // A lone surrogate (not valid text, but possible in a QString) is one character.
    QCOMPARE(TextInjector::offsetsIn(gtk, QString(QChar(0xdc00)) + u"a"_s), 2);

    // The wrong unit in a real field truncates or pads: what the fake field shows.
    FakeDesktop desktop;
    FakeEditableText &field = desktop.editableText;
    field.counting = gtk;
    // With 9 given as a length in bytes, the first four characters take 2+1+3+1 = 7. The emoji
    // would need 4 more and no longer fits, so the field ends before it.
    field.insertText(fieldAddress, 0, dictation, 9, [](EditableText::Change) {});
    QCOMPARE(field.text, u"é € "_s);
    field.text.clear();
    field.counting = qt;
    // The opposite mistake: 18, the byte length, is given to a field that counts units. The text
    // has only 9, and the field still grows to 18.
    field.insertText(fieldAddress, 0, dictation, 18, [](EditableText::Change) {});
    QCOMPARE(field.text.size(), 18);
    QVERIFY(field.text != dictation);
}

// Each of the first three elements lacks one condition for an insertion. The last row has a
// perfectly good field but no insertion port, which shows that the choice of paste alone is
// enough.
void TestTextInsertion::fallsBackToPaste_data() {
    QTest::addColumn<bool>("insertion");
    QTest::addColumn<FocusedElement>("element");
    QTest::addColumn<QString>("chord");

    FocusedElement notSettable{u"AXTextField"_s, {}, false, false};
    notSettable.address = fieldAddress;
    // Its third value is true as in an ordinary field, so it is the terminal mark that rules out
    // the insertion here. The same mark adds Shift to the paste chord.
    FocusedElement terminal{u"AXTextArea"_s, {}, true, true};
    terminal.address = fieldAddress;
    const FocusedElement noAddress{u"AXTextField"_s, {}, true, false};

    QTest::newRow("field without editable text") << true << notSettable << u"control"_s;
    QTest::newRow("terminal") << true << terminal << u"control+shift"_s;
    QTest::newRow("element the back end cannot address") << true << noAddress << u"control"_s;
    QTest::newRow("paste chosen") << false << editableField() << u"control"_s;
}

void TestTextInsertion::fallsBackToPaste() {
    QFETCH(bool, insertion);
    QFETCH(FocusedElement, element);
    QFETCH(QString, chord);

    Fixture f;
    if (!insertion)
        f.injector->useInsertion(nullptr);
    // insertsText() reports whether a port is set, not whether the field that has the focus can
    // take an insertion: it stays true in the first three rows, though all of them paste.
    QCOMPARE(f.injector->insertsText(), insertion);
    f.desktop.accessibility.element = element;

    const DeliveryOutcome outcome = enterNow(*f.injector, dictation);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.message, f.pasteMessage());
    // Nothing changed in place; the field's count may be read, to see the paste arrive.
    QStringList edits = f.desktop.logOf(u"editable."_s);
    edits.removeAll(u"editable.readState"_s);
    QCOMPARE(edits, QStringList());
    // Comparing the whole list also proves that the chord went out exactly once; a second one
    // would paste the text twice.
    QCOMPARE(f.desktop.logOf(u"keys.post"_s), QStringList{u"keys.post 0x76 "_s + chord});
    QCOMPARE(f.desktop.pasteboard.strings, QStringList{dictation});
    // The target takes the paste; the clipboard comes back as after any paste.
    f.desktop.editableText.text += dictation;
    // The restore waits on a timer, because the target reads the clipboard some time after the
    // chord. Putting the old content back at once could make the target paste that instead.
    f.scheduler.advance(TextInjector::restoreDelay);
    QCOMPARE(f.desktop.pasteboard.content,
             (QList<PasteboardItem>{{{u"image/png"_s, QByteArrayLiteral("png")}}}));
}

// The clipboard said yes, but the text never reached other applications: no chord, the
// user's content back at once.
void TestTextInsertion::fallbackWriteThatDoesNotTake() {
    // The write reports success here, so the injector can notice the failure only by checking the
    // clipboard afterwards. A chord sent regardless would make the terminal paste whatever the
    // other applications still see there.
    Fixture f;
    FocusedElement terminal{u"AXTextArea"_s, {}, false, true};
    f.desktop.accessibility.element = terminal;
    f.desktop.pasteboard.writeNotTaken = true;
    const DeliveryOutcome outcome = enterNow(*f.injector, dictation);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, L10n::text(u"无法准备剪贴板，请手动复制文字"_s));
    QCOMPARE(f.desktop.logOf(u"keys.post"_s), QStringList());
    QCOMPARE(f.desktop.pasteboard.content,
             (QList<PasteboardItem>{{{u"image/png"_s, QByteArrayLiteral("png")}}}));
    // The content is already back when the answer arrives, so neither a restore nor a timer may
    // remain that could later overwrite something the user has copied.
    QVERIFY(!f.injector->restorePending());
    QVERIFY(f.scheduler.pendingDelays().isEmpty());
}

void TestTextInsertion::keysNotPermittedSayWhatToAllow_data() {
    QTest::addColumn<QString>("reason");
    QTest::newRow("the back end's reason") << u"请在系统对话框中允许远程交互，接收器才能发送按键"_s;
    QTest::newRow("no reason of its own") << QString();
}

// Without the compositor's permission, a key and a paste are refused with what to allow; an
// insertion needs no key and goes on; asking for access asks the compositor again.
void TestTextInsertion::keysNotPermittedSayWhatToAllow() {
    QFETCH(QString, reason);
    Fixture f;
    f.desktop.keyEvents.permitted = false;
    f.desktop.keyEvents.refusal = reason;
    // The back end's own reason comes first because it can say more exactly what to allow; the
    // general message stands in when it gives none.
    const QString expected = reason.isEmpty()
        ? L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s)
        : reason;

    const DeliveryOutcome key = sendKeyNow(*f.injector, RemoteKey(RemoteKey::left));
    QVERIFY(!key.success);
    QCOMPARE(key.message, expected);
    FocusedElement terminal{u"AXTextArea"_s, {}, false, true};
    f.desktop.accessibility.element = terminal;
    const DeliveryOutcome paste = enterNow(*f.injector, dictation);
    QVERIFY(!paste.success);
    QCOMPARE(paste.message, expected);
    // Permission is checked before the clipboard is touched. Otherwise a refused paste would still
    // have replaced the user's content for nothing.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());

    f.desktop.accessibility.element = editableField();
    QVERIFY(enterNow(*f.injector, dictation).success);
    QCOMPARE(f.desktop.editableText.text, dictation);
    // The log covers all three deliveries, so it shows both that the refused ones posted nothing
    // and that the successful insertion needed no key.
    QCOMPARE(f.desktop.logOf(u"keys.post"_s), QStringList());

    f.injector->requestAccess();
    // Exactly one: the refused key and the refused paste did not ask by themselves, only the
    // explicit request did.
    QCOMPARE(f.desktop.keyEvents.permissionRequests, 1);
}

// Only the expected message is a column. The situation itself is set up in refusals() from the
// row's name, so a renamed row must be renamed there as well, or it falls into the last branch,
// the button.
void TestTextInsertion::refusals_data() {
    QTest::addColumn<QString>("refusal");

    QTest::newRow("password field") << u"不操作密码框，请选择普通输入框"_s;
    QTest::newRow("secure input") << u"当前启用了安全键盘输入，请切换到普通输入框"_s;
    QTest::newRow("own window") << u"请先在其他 Mac App 中点选输入框，再从手机操作"_s;
    QTest::newRow("no focused element") << u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s;
    QTest::newRow("button") << u"当前焦点不是可识别的文本输入框，请先点击输入框"_s;
}

void TestTextInsertion::refusals() {
    QFETCH(QString, refusal);

    Fixture f;
    const QByteArray row = QTest::currentDataTag();
    if (row == "password field") {
        FocusedElement password = editableField();
        password.subrole = u"AXSecureTextField"_s;
        f.desktop.accessibility.element = password;
    } else if (row == "secure input") {
        f.desktop.secureInput.enabled = true;
    } else if (row == "own window") {
        f.desktop.workspace.frontmost = RunningApplication{f.desktop.workspace.ownPid, {}};
    } else if (row == "no focused element") {
        f.desktop.accessibility.element.reset();
    } else {
        f.desktop.accessibility.element = FocusedElement{u"AXButton"_s, {}, false, false};
    }

    const DeliveryOutcome outcome = enterNow(*f.injector, dictation);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, L10n::text(refusal));
    // Not even a read is logged: the refusal is decided before the field's content is looked at,
    // which matters most for a password field.
    QCOMPARE(f.desktop.logOf(u"editable."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
}

// The expected calls show how far each delivery got. The log ends with the step that failed, or
// with the read where the change of application was noticed.
void TestTextInsertion::failureAfterInspection_data() {
    QTest::addColumn<QStringList>("calls");

    const QString read = u"editable.readState"_s;
    QTest::newRow("field does not answer") << QStringList{read};
    QTest::newRow("another application frontmost after the read") << QStringList{read};
    // A failed deletion must stop the delivery; an insertion after it would put the text next to
    // the "hello" it was meant to replace.
    QTest::newRow("selection cannot be deleted")
        << QStringList{read, u"editable.delete 0 5"_s};
    QTest::newRow("insertion refused") << QStringList{read, u"editable.insert 0 18"_s};
}

void TestTextInsertion::failureAfterInspection() {
    QFETCH(QStringList, calls);

    Fixture f;
    FakeEditableText &field = f.desktop.editableText;
    const QByteArray row = QTest::currentDataTag();
    if (row == "field does not answer") {
        field.readFails = true;
    } else if (row.startsWith("another application")) {
        // Frontmost at the inspection, then the user switched.
        f.desktop.workspace.nextFrontmost = {RunningApplication{editorPid, u"Text Editor"_s},
                                             RunningApplication{77, u"Files"_s}};
    } else if (row == "selection cannot be deleted") {
        field.text = u"hello"_s;
        field.selectionEnd = 5;
        field.deleteFails = true;
    } else {
        field.insertFails = true;
    }
    // Taken after the row's setup, so that the comparison below covers "hello" as well as the
    // empty field.
    const QString textBefore = field.text;

    const DeliveryOutcome outcome = enterNow(*f.injector, dictation);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s));
    QCOMPARE(f.desktop.logOf(u"editable."_s), calls);
    QCOMPARE(field.text, textBefore);
    // A failed insertion is not retried by way of the clipboard.
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
}

// Setting the caret comes after the text is already in the field. Reporting a failure at that
// point would invite the user to send it again and get it twice.
void TestTextInsertion::caretFailureStillDelivers() {
    Fixture f;
    f.desktop.editableText.caretFails = true;
    const DeliveryOutcome outcome = enterNow(*f.injector, dictation);
    QVERIFY(outcome.success);
    QCOMPARE(f.desktop.editableText.text, dictation);
}

// An editor that draws its own text (Emacs, AbiWord): the refusal does not send a user who has
// clicked the field to click it again; a text waits in the received list.
void TestTextInsertion::surfaceThatHidesItsField() {
    Fixture f;
    FocusedElement surface;
    surface.drawnByApplication = true;
    f.desktop.accessibility.element = surface;
    const DeliveryOutcome text = enterNow(*f.injector, dictation);
    QVERIFY(!text.success);
    QCOMPARE(text.message,
             L10n::text(u"%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中"_s,
                        {u"Text Editor"_s}));
    const DeliveryOutcome key = sendKeyNow(*f.injector, RemoteKey(RemoteKey::left));
    QVERIFY(!key.success);
    QCOMPARE(key.message, L10n::text(u"%@ 不让 Quillcast 看到它的输入框，无法发送按键"_s,
                                     {u"Text Editor"_s}));
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"keys.post"_s), QStringList());
    // In English too.
    m_defaults.values.insert(u"interfaceLanguage"_s, u"en"_s);
    QCOMPARE(enterNow(*f.injector, dictation).message,
             u"Text Editor doesn't let Quillcast see its text field; the text is saved in the "
             u"received list"_s);
}

void TestTextInsertion::insertionThatChangesNothing_data() {
    // Names what happens just after the ignored insertion. The first value, "stays", matches no
    // branch in the test and so changes nothing.
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("pasted");
    const QString paste = u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s;
    const QString kept = u"%@ 没有接受输入的文字；文字已保存在接收列表中"_s;
    QTest::newRow("same field focused: pasted") << u"stays"_s << true << paste << dictation;
    // The compositor's BackSpace of an earlier delivery, taken only now: a change, but no sign
    // of the text.
    QTest::newRow("a key taken meanwhile shrinks the field: pasted")
        << u"key taken late"_s << true << paste << dictation;
    QTest::newRow("focus moved to another field: refused")
        << u"other field"_s << false << kept << QString();
    QTest::newRow("focus gone: refused") << u"no field"_s << false << kept << QString();
    QTest::newRow("another application frontmost: refused")
        << u"other application"_s << false << kept << QString();
}

// A field that answers an insertion with yes and stays as it was: the text never counts as
// entered; it is pasted where the field still has the focus, and refused (kept in the
// received list) where the user has moved on.
void TestTextInsertion::insertionThatChangesNothing() {
    QFETCH(QString, after);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, pasted);

    Fixture f;
    FakeEditableText &field = f.desktop.editableText;
    field.text = u"kept"_s;
    field.caret = 4;
    field.insertIgnored = true;
    // Runs between the insertion and the check that follows it, which is the moment when a user's
    // switch or a late key has to be noticed. It captures by reference; the fixture and the
    // fetched columns live until the end of the test.
    field.afterInsert = [&] {
        if (after == u"other field"_s)
            f.desktop.accessibility.element->address.path = u"/org/a11y/atspi/accessible/8"_s;
        else if (after == u"no field"_s)
            f.desktop.accessibility.element.reset();
        else if (after == u"other application"_s)
            f.desktop.workspace.frontmost = RunningApplication{77, u"Files"_s};
        else if (after == u"key taken late"_s)
            field.text.chop(1);
    };

    const DeliveryOutcome outcome = f.enterGivingTime(dictation);
    QCOMPARE(outcome.success, success);
    // The message names the application the text was meant for, even in the row where another one
    // is frontmost by now.
    QCOMPARE(outcome.message, L10n::text(message, {u"Text Editor"_s}));
    // The late key takes one character, so "kept" becomes "kep". The check must not accept just
    // any difference from the earlier state as a sign that the text arrived.
    QCOMPARE(field.text, after == u"key taken late"_s ? u"kep"_s : u"kept"_s);
    QCOMPARE(f.desktop.pasteboard.strings,
             pasted.isEmpty() ? QStringList() : QStringList{pasted});
    QCOMPARE(f.desktop.logOf(u"keys.post"_s).size(), pasted.isEmpty() ? 0 : 1);
    // Asked twice before giving up: once at once, once a moment later (and once more by the
    // paste, to see its text arrive).
    QCOMPARE(f.desktop.logOf(u"editable.readState"_s).size(), pasted.isEmpty() ? 3 : 4);
    // Plays the target taking the paste. In the refused rows the string is empty and the field
    // stays as it is.
    field.text += pasted;
    f.scheduler.advance(TextInjector::restoreDelay);
    QCOMPARE(f.desktop.pasteboard.content,
             (QList<PasteboardItem>{{{u"image/png"_s, QByteArrayLiteral("png")}}}));
}

// An application that said yes to an insertion and changed nothing gets its next texts by the
// paste at once; another application is still given the insertion.
void TestTextInsertion::applicationThatIgnoredAnInsertionGetsThePaste() {
    Fixture f;
    f.desktop.editableText.insertIgnored = true;
    QCOMPARE(f.enterGivingTime(dictation).message, f.pasteMessage());
    QCOMPARE(f.desktop.logOf(u"editable.insert"_s).size(), 1);
    // Lets the first paste finish and the clipboard return before the next text arrives.
    f.scheduler.advance(TextInjector::restoreDelay);
    const DeliveryOutcome second = f.enterGivingTime(u"again"_s);
    QCOMPARE(second.message, f.pasteMessage());
    // Still 1 after the second text: the insertion was not even tried, so this delivery did not
    // have to wait for a field that would ignore it again.
    QCOMPARE(f.desktop.logOf(u"editable.insert"_s).size(), 1);
    QCOMPARE(f.desktop.pasteboard.strings, (QStringList{dictation, u"again"_s}));

    f.scheduler.advance(TextInjector::restoreDelay);
    // A different process with a different name. What was learned about the editor must not carry
    // over to it, so the insertion count rises to 2 below.
    f.desktop.workspace.frontmost = RunningApplication{editorPid + 1, u"Notes"_s};
    f.desktop.editableText.insertIgnored = false;
    const DeliveryOutcome other = f.enterGivingTime(u"x"_s);
    QVERIFY2(other.success, qPrintable(other.message));
    QCOMPARE(other.message, L10n::text(u"已在 %@ 的光标处输入文字"_s, {u"Notes"_s}));
    QCOMPARE(f.desktop.logOf(u"editable.insert"_s).size(), 2);
}

// A field that shows the insertion only on its next turn has taken it: nothing is pasted.
void TestTextInsertion::insertionShownOnTheNextTurn() {
    // The check right after the insertion still finds the old text, and only the one a
    // readBackDelay later finds the new one. Giving up after the first would paste the text a
    // second time.
    Fixture f;
    f.desktop.editableText.insertShowsLate = true;
    const DeliveryOutcome outcome = f.enterGivingTime(dictation);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.message, f.insertMessage());
    QCOMPARE(f.desktop.editableText.text, dictation);
    QCOMPARE(f.desktop.logOf(u"pasteboard."_s), QStringList());
    QCOMPARE(f.desktop.logOf(u"keys."_s), QStringList());
}

void TestTextInsertion::injectorGoneWhileFieldAnswers() {
    Fixture f;
    f.desktop.editableText.holdCalls = true;
    int completions = 0;
    f.injector->enterText(dictation, [&completions](DeliveryOutcome) { ++completions; });
    QCOMPARE(f.desktop.editableText.held.size(), 1);
    // One answer at a time: the read lets the insertion start, and so on.
    f.desktop.editableText.answerHeld();
    // The answered read and the insertion it led to, which is now held in its turn.
    QCOMPARE(f.desktop.logOf(u"editable."_s).size(), 2);
    f.injector.reset();
    f.desktop.editableText.answerHeld();
    QCOMPARE(completions, 0);
    // The insertion was already on its way and cannot be called back, so the text is there. What
    // must not happen is anything further: no callback and no caret call from an injector that no
    // longer exists.
    QCOMPARE(f.desktop.editableText.text, dictation);
    QCOMPARE(f.desktop.logOf(u"editable.setCaret"_s), QStringList());
}

// Where a delivery hangs, and what its answer says: before anything went to the target, a
// refusal at the deadline (and nothing later); once the insertion or the key press went out,
// a success that says it may have arrived (the phone does not send it again).
enum class Hang { focusedElement, clipboardOwner, insertion, lateInsertion, keyPress, droppedKey };
Q_DECLARE_METATYPE(Hang)

void TestTextInsertion::everyDeliveryEndsByItsDeadline_data() {
    QTest::addColumn<Hang>("hang");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    const QString mayHaveArrived = u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s;
    QTest::newRow("focused element never answers")
        << Hang::focusedElement << false << u"无法准备粘贴，或输入焦点已变化，请重试"_s;
    QTest::newRow("clipboard owner never answers")
        << Hang::clipboardOwner << false << u"无法准备粘贴，或输入焦点已变化，请重试"_s;
    QTest::newRow("insertion never answered") << Hang::insertion << true << mayHaveArrived;
    QTest::newRow("insertion answered too late") << Hang::lateInsertion << true << mayHaveArrived;
    // This message has two places to fill, the application and the key's name; the texts for
    // insertions have only the first.
    QTest::newRow("key press never confirmed")
        << Hang::keyPress << true << u"%@ 没有及时回应，%@键可能已按下，请查看后再操作"_s;
    QTest::newRow("key press dropped")
        << Hang::droppedKey << false << u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s;
}

void TestTextInsertion::everyDeliveryEndsByItsDeadline() {
    QFETCH(Hang, hang);
    QFETCH(bool, success);
    QFETCH(QString, message);
    Fixture f;
    const bool key = hang == Hang::keyPress || hang == Hang::droppedKey;
    switch (hang) {
    case Hang::focusedElement:
        f.desktop.accessibility.holdAnswers = true;
        break;
    case Hang::clipboardOwner:
        // An ordinary field would get an insertion, which never touches the clipboard, and the
        // delivery would not hang where this row wants it to.
        f.desktop.accessibility.element->terminal = true; // a field that takes the paste chord
        f.desktop.pasteboard.holdReads = true;
        break;
    case Hang::insertion:
        f.desktop.editableText.holdCalls = true;
        break;
    case Hang::lateInsertion:
        f.desktop.editableText.insertUnanswered = true;
        break;
    case Hang::keyPress:
        f.desktop.keyEvents.holdPosts = true;
        break;
    case Hang::droppedKey:
        f.desktop.keyEvents.postsDropped = true;
        break;
    }
    std::optional<DeliveryOutcome> outcome;
    int answers = 0;
    // Keeps the last answer and counts all of them, so that a second call for the same delivery
    // shows up at the end.
    const auto done = [&](DeliveryOutcome result) {
        outcome = std::move(result);
        ++answers;
    };
    if (key)
        f.injector->sendKey(RemoteKey(RemoteKey::enter), done);
    else
        f.injector->enterText(dictation, done);
    // Without this the delivery would still be waiting for the read. Nothing would have gone out,
    // and the answer would be a refusal instead of "may have arrived".
    if (hang == Hang::insertion)
        f.desktop.editableText.answerHeld(); // the state; the insertion then waits
    // Stopping 0.01 short and then going the rest of the way pins the deadline from both sides: a
    // held delivery has no answer before it and must have one when it is reached.
    f.scheduler.advance(Delivery::deadline - 0.01);
    // These two do not wait for the overall deadline: the unanswered insertion and the dropped key
    // are given up earlier, and their answer is already there at this point.
    const bool early = hang == Hang::lateInsertion || hang == Hang::droppedKey;
    QCOMPARE(outcome.has_value(), early);
    f.scheduler.advance(0.01);
    QVERIFY(outcome);
    QCOMPARE(outcome->success, success);
    QCOMPARE(outcome->message, key ? L10n::text(message, {u"Text Editor"_s, u"回车"_s})
                                   : L10n::text(message, {u"Text Editor"_s}));

    // Whatever answers late changes nothing more: no second answer, and what had not gone out
    // by the deadline never goes out.
    f.desktop.accessibility.answerHeld();
    f.desktop.pasteboard.answerHeld();
    f.desktop.editableText.answerHeld();
    f.desktop.keyEvents.answerHeldPosts(true);
    f.scheduler.advance(10);
    QCOMPARE(answers, 1);
    // These two hang before anything is sent. An answer that comes after the refusal must not set
    // the delivery going again, or the user would see text arrive that was reported as failed.
    if (hang == Hang::focusedElement || hang == Hang::clipboardOwner) {
        QCOMPARE(f.desktop.keyEvents.posted.size(), 0);
        QCOMPARE(f.desktop.logOf(u"editable.insert"_s), QStringList());
        QCOMPARE(f.desktop.logOf(u"pasteboard.setString"_s), QStringList());
    }
    // The next delivery is not held up by the one that ran out of time.
    f.desktop.accessibility.holdAnswers = false;
    f.desktop.pasteboard.holdReads = false;
    f.desktop.editableText.holdCalls = false;
    f.desktop.editableText.insertUnanswered = false;
    f.desktop.keyEvents.holdPosts = false;
    f.desktop.keyEvents.postsDropped = false;
    const DeliveryOutcome next = key ? sendKeyNow(*f.injector, RemoteKey(RemoteKey::enter))
                                     : enterNow(*f.injector, u"!"_s);
    QVERIFY2(next.success, qPrintable(next.message));
}

// An injector released while a delivery waits on a port: nobody hears of it, and the late
// answers find nothing to resume.
void TestTextInsertion::injectorGoneDuringADelivery() {
    Fixture f;
    f.desktop.keyEvents.holdPosts = true;
    int answers = 0;
    f.injector->sendKey(RemoteKey(RemoteKey::left), [&answers](DeliveryOutcome) { ++answers; });
    // Set only after the key was sent. A key delivery looks at the focused element too, and would
    // otherwise stop there instead of at the key press.
    f.desktop.accessibility.holdAnswers = true;
    f.injector->enterText(dictation, [&answers](DeliveryOutcome) { ++answers; });
    // Both deliveries are still unanswered here. The answers released below and the timers run by
    // the last advance must not reach the destroyed injector or its callbacks.
    f.injector.reset();
    f.desktop.keyEvents.answerHeldPosts(true);
    f.desktop.accessibility.answerHeld();
    f.scheduler.advance(10);
    QCOMPARE(answers, 0);
}

// Runs the tests on a QCoreApplication, so no display is needed; the toolkits' behaviour comes
// from the fakes.
QTEST_GUILESS_MAIN(TestTextInsertion)
#include "tst_text_insertion.moc"
