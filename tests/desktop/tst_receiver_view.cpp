#include "AutostartEntry.h"
#include "WindowRig.h"
#include "DesktopColorScheme.h"
#include "FakeDefaults.h"
#include "FakeDesktop.h"
#include "FakeListener.h"
#include "FakeScheduler.h"
#include "FakeSecretStore.h"
#include "FakeSecureRandom.h"
#include "InterfaceLanguagePicker.h"
#include "L10n.h"
#include "LanguageSettings.h"
#include "MenuContent.h"
#include "Mnemonic.h"
#include "PairingRecords.h"
#include "PairingVault.h"
#include "PeerLink.h"
#include "TrayApplication.h"
#include "ReceiverModel.h"
#include "ReceiverView.h"
#include "TextInjector.h"
#include "ReceivedList.h"
#include "TwoLineText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusVariant>
#include <QPalette>
#include <QRegularExpression>
#include <QDesktopServices>
#include <QImage>
#include <QSignalSpy>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {

// Catches what the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url.toString()); }
};

// The widgets that Tab (or Shift+Tab) brings the focus to, from the focus widget on, once
// round the window; a widget that keeps the focus for more than one press shows twice.
QList<QWidget *> tabWalk(QWidget *window, bool forward) {
    QList<QWidget *> walk;
    QWidget *start = QApplication::focusWidget();
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                        forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget *now = QApplication::focusWidget();
        if (!now || now == start || !window->isAncestorOf(now))
            break;
        walk.append(now);
    }
    return walk;
}

QString textOf(QWidget *widget);

QString describe(const QList<QWidget *> &widgets) {
    QStringList names;
    for (QWidget *widget : widgets)
        names.append(QString::fromLatin1(widget->metaObject()->className()) + u':' + textOf(widget));
    return names.join(u" | "_s);
}

QString textOf(QWidget *widget) {
    if (auto *label = qobject_cast<QLabel *>(widget))
        return Mnemonic::readable(label->text());
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return Mnemonic::readable(button->text());
    if (auto *box = qobject_cast<QGroupBox *>(widget))
        return Mnemonic::readable(box->title());
    return {};
}

} // namespace

class TestReceiverView final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void windowShowsAtStartWithItsSize() {
        Rig rig;
        QMainWindow *window = rig.app->window();
        QVERIFY(window->isVisible()); // no tray here: the window is the way in
        // The sizes of the window where the content needs no more (or the screen has no
        // more: 800 px high here); the layout test tries larger fonts.
        const QSize screen = window->screen()->availableSize();
        QCOMPARE(window->minimumWidth(), 560);
        QVERIFY(window->minimumHeight() >= qMin(760, screen.height()));
        QCOMPARE(window->width(), 620);
        // Its frame (the platform's) and all on the screen.
        const int frame = window->frameGeometry().height() - window->height();
        QVERIFY(window->height() >= qMin(800, screen.height() - frame));
        QVERIFY(window->height() >= window->minimumHeight());
        QCOMPARE(rig.view().pairingCodeLabel()->text(), rig.model->link().pairingCode());
        QCOMPARE(rig.view().pairingCodeLabel()->text().size(), 4);
        QVERIFY(rig.view().pairingCodeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(rig.view().versionLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(rig.view().versionLabel()->text(), AppVersion::text());
        QCOMPARE(rig.view().linkStatusLabel()->text(), rig.model->link().status());
    }

    // The copy button and the menu item follow the editor: typed, appended, emptied.
    void copyFollowsTheEditor() {
        Rig rig;
        QPushButton *button = rig.view().copyButton();
        QAction *item = rig.menu().copyAction();
        QVERIFY(!button->isEnabled());
        QVERIFY(!item->isEnabled());

        rig.view().editor()->setFocus();
        QTest::keyClicks(rig.view().editor(), u"hi"_s);
        Rig::settle();
        QCOMPARE(rig.model->lastText(), u"hi"_s);
        QVERIFY(button->isEnabled());
        QVERIFY(item->isEnabled());

        rig.view().editor()->clear();
        Rig::settle();
        QCOMPARE(rig.model->lastText(), QString());
        QVERIFY(!button->isEnabled());
        QVERIFY(!item->isEnabled());

        rig.model->appendToEditor(u"from the list"_s);
        Rig::settle();
        QCOMPARE(rig.view().editor()->toPlainText(), u"from the list"_s);
        QVERIFY(button->isEnabled());
        QVERIFY(item->isEnabled());

        button->click();
        QCOMPARE(rig.desktop.pasteboard.strings.last(), u"from the list"_s);
        QCOMPARE(rig.model->status(), L10n::text(u"已复制，可手动粘贴到目标输入框"_s));
    }

    void appendButtonsAddLines() {
        Rig rig;
        rig.receive(u"first"_s);
        rig.receive(u"second\nline two\nline three and more"_s);
        Rig::settle();
        ReceivedList *list = rig.view().receivedList();
        QCOMPARE(rig.view().receivedTexts(),
                 (QStringList{u"second\nline two\nline three and more"_s, u"first"_s}));
        const QModelIndex top = list->model()->index(0, 0);
        const QModelIndex bottom = list->model()->index(1, 0);
        // At most two lines are shown of a longer text, its line breaks kept; the button
        // appends all of it.
        QCOMPARE(list->shownLines(top), (QStringList{u"second"_s, u"line two \u21B5 line three and more"_s}));
        QCOMPARE(list->shownLines(bottom), QStringList{u"first"_s});
        const auto click = [list](const QModelIndex &index) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(index).center());
        };

        click(bottom); // into the empty editor: no line break first
        Rig::settle();
        QCOMPARE(rig.view().editor()->toPlainText(), u"first"_s);
        click(top);
        click(bottom); // the same entry twice adds it twice
        Rig::settle();
        QCOMPARE(rig.model->lastText(),
                 u"first\nsecond\nline two\nline three and more\nfirst"_s);
        QCOMPARE(rig.view().editor()->toPlainText(), rig.model->lastText());
        QCOMPARE(rig.model->received().size(), 2); // the list itself is unchanged
        // A click beside the button chooses the row and appends nothing.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(top).topLeft() + QPoint(12, 6));
        Rig::settle();
        QCOMPARE(list->currentIndex().row(), 0);
        QCOMPARE(rig.model->lastText().count(u'\n'), 4);
    }

    // What the model does to its list reaches the rows as that: new ones at the top, the
    // oldest leaving at the bottom; anything else starts the rows over.
    void rowsFollowTheList_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<bool>("reset");
        // Entries are named by id; "a'" is a again (same id, same text, a new string).
        QTest::newRow("a new text") << QStringList{u"a"_s, u"b"_s, u"c"_s} << QStringList{u"n"_s, u"a"_s, u"b"_s, u"c"_s} << 1 << 0 << false;
        QTest::newRow("new, and the oldest gone") << QStringList{u"a"_s, u"b"_s, u"c"_s} << QStringList{u"n"_s, u"a"_s, u"b"_s} << 1 << 1 << false;
        QTest::newRow("a text that came again") << QStringList{u"a"_s, u"b"_s} << QStringList{u"a'"_s, u"a"_s, u"b"_s} << 1 << 0 << false;
        QTest::newRow("several at once") << QStringList{u"a"_s} << QStringList{u"x"_s, u"y"_s, u"a"_s} << 2 << 0 << false;
        QTest::newRow("the oldest gone only") << QStringList{u"a"_s, u"b"_s} << QStringList{u"a"_s} << 0 << 1 << false;
        QTest::newRow("emptied") << QStringList{u"a"_s, u"b"_s} << QStringList{} << 0 << 0 << true;
        QTest::newRow("reordered") << QStringList{u"a"_s, u"b"_s, u"c"_s} << QStringList{u"b"_s, u"a"_s, u"c"_s} << 0 << 0 << true;
        QTest::newRow("grown at the bottom") << QStringList{u"a"_s} << QStringList{u"a"_s, u"z"_s} << 0 << 0 << true;
    }
    void rowsFollowTheList() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);
        QFETCH(bool, reset);
        QHash<QString, ReceivedText> entries;
        const auto entry = [&entries](const QString &name) {
            const QString id = name.left(1);
            if (!entries.contains(id))
                entries.insert(id, ReceivedText{QUuid::createUuid(), u"text "_s + id});
            ReceivedText text = entries.value(id);
            if (name.endsWith(u'\''))
                text.text = QString(text.text.constData(), text.text.size()); // a copy of its own
            return text;
        };
        const auto list = [&entry](const QStringList &names) {
            QList<ReceivedText> texts;
            for (const QString &name : names)
                texts.append(entry(name));
            return texts;
        };
        ReceivedListModel rows;
        rows.setEntries(list(before));
        QSignalSpy insertedRows(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removedRows(&rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
        rows.setEntries(list(after));
        QCOMPARE(resets.size(), reset ? 1 : 0);
        QCOMPARE(insertedRows.isEmpty() ? 0 : insertedRows.at(0).at(2).toInt() - insertedRows.at(0).at(1).toInt() + 1, inserted);
        if (inserted > 0)
            QCOMPARE(insertedRows.at(0).at(1).toInt(), 0);
        QCOMPARE(removedRows.isEmpty() ? 0 : removedRows.at(0).at(2).toInt() - removedRows.at(0).at(1).toInt() + 1, removed);
        QCOMPARE(rows.entries(), list(after));
        QCOMPARE(rows.rowCount(), after.size());
    }

    // Two lines at most: wrapped to the width, a line break starting a line, the rest of the
    // text on the last line with its breaks marked.
    void rowTextLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("characters"); // the width, in average characters
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line") << u"Dinner at seven"_s << 40 << QStringList{u"Dinner at seven"_s};
        QTest::newRow("two lines") << u"first\nsecond"_s << 40 << QStringList{u"first"_s, u"second"_s};
        QTest::newRow("three lines") << u"first\nsecond\nthird"_s << 40 << QStringList{u"first"_s, u"second \u21B5 third"_s};
        QTest::newRow("Windows line ends") << u"first\r\nsecond"_s << 40 << QStringList{u"first"_s, u"second"_s};
        QTest::newRow("empty") << QString() << 40 << QStringList{QString()};
    }
    void rowTextLines() {
        QFETCH(QString, text);
        QFETCH(int, characters);
        QFETCH(QStringList, lines);
        const QFont font = QApplication::font();
        QCOMPARE(TwoLineText::lines(text, font, QFontMetrics(font).averageCharWidth() * characters), lines);
    }

    void longTextsWrapAndEnd() {
        const QFont font = QApplication::font();
        const int width = QFontMetrics(font).averageCharWidth() * 30;
        QString words;
        for (int i = 0; i < 20000; ++i)
            words += u"word "_s;
        for (const QString &text : QStringList{words, QString(64000, u'字'), u"a\n"_s + words}) {
            const QStringList shown = TwoLineText::lines(text, font, width);
            QCOMPARE(shown.size(), 2);
            QVERIFY(shown.last().endsWith(u'\u2026'));
            for (const QString &line : shown)
                QVERIFY(QFontMetrics(font).horizontalAdvance(line) <= width);
        }
    }

    void rememberedMenuFollowsTheDevices() {
        {
            Rig rig;
            QVERIFY(rig.view().rememberedButton()->isHidden());
        }
        Rig rig({u"Pixel"_s, u"Anna's phone"_s});
        QPushButton *button = rig.view().rememberedButton();
        QVERIFY(!button->isHidden());
        QCOMPARE(Mnemonic::readable(button->text()), u"已记住 2 台设备"_s);
        QCOMPARE(rig.forgetItems(), (QStringList{u"忘记 Pixel"_s, u"忘记 Anna's phone"_s}));

        rig.view().rememberedMenu()->actions().at(0)->trigger();
        Rig::settle();
        QCOMPARE(rig.model->link().remembered().size(), 1);
        QCOMPARE(Mnemonic::readable(button->text()), u"已记住 1 台设备"_s);
        QCOMPARE(rig.forgetItems(), QStringList{u"忘记 Anna's phone"_s});

        rig.view().rememberedMenu()->actions().at(0)->trigger();
        Rig::settle();
        QVERIFY(rig.model->link().remembered().isEmpty());
        QVERIFY(button->isHidden());
    }

    void controlsCallTheModel() {
        Rig rig;
        rig.view().refreshButton()->click();
        Rig::settle();
        QCOMPARE(rig.view().pairingCodeLabel()->text(), rig.model->link().pairingCode());

        QCheckBox *automatic = rig.view().automaticInputSwitch();
        QVERIFY(!automatic->isChecked());
        automatic->click();
        QVERIFY(rig.model->automaticInput());
        rig.model->setAutomaticInput(false);
        Rig::settle();
        QVERIFY(!automatic->isChecked());

        rig.view().accessibilityButton()->click();
        QCOMPARE(rig.desktop.logOf(u"accessibility.requestTrust"_s).size(), 1);
    }

    // Enter presses the focused button, as Space does; the focus stays on it.
    void enterPressesTheFocusedButton_data() {
        QTest::addColumn<Qt::Key>("key");
        QTest::newRow("Return") << Qt::Key_Return;
        QTest::newRow("Enter (keypad)") << Qt::Key_Enter;
        QTest::newRow("Space") << Qt::Key_Space;
    }
    void enterPressesTheFocusedButton() {
        QFETCH(Qt::Key, key);
        Rig rig;
        QMainWindow *window = rig.app->window();
        window->activateWindow();
        QVERIFY(QTest::qWaitFor([window] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
        ReceiverView &view = rig.view();

        QPushButton *refresh = view.refreshButton();
        refresh->setFocus(Qt::TabFocusReason);
        QSignalSpy refreshed(&rig.model->link(), &PeerLink::pairingCodeChanged);
        QTest::keyClick(refresh, key);
        QCOMPARE(refreshed.size(), 1);
        QVERIFY(refresh->hasFocus());

        view.accessibilityButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(view.accessibilityButton(), key);
        QCOMPARE(rig.desktop.logOf(u"accessibility.requestTrust"_s).size(), 1);

        rig.model->appendToEditor(u"to copy"_s);
        Rig::settle();
        QPushButton *copy = view.copyButton();
        QVERIFY(copy->isEnabled());
        copy->setFocus(Qt::TabFocusReason);
        QSignalSpy status(rig.model.get(), &ReceiverModel::statusChanged);
        QTest::keyClick(copy, key);
        QCOMPARE(status.size(), 1);
        QCOMPARE(rig.model->status(), u"已复制，可手动粘贴到目标输入框"_s);
    }

    // While automatic input is on and texts cannot go into other applications (accessibility
    // off), the window says why they only join the list; turning accessibility on from the
    // window, or the switch off, takes the line away.
    void accessibilityOffIsSaid() {
        Rig rig({}, u"en"_s);
        rig.desktop.accessibility.trusted = false;
        QLabel *off = rig.view().accessibilityOffLabel();
        QVERIFY(off->isHidden()); // manual mode: the list is where texts go anyway
        rig.view().automaticInputSwitch()->click();
        Rig::settle();
        QVERIFY(!off->isHidden());
        QCOMPARE(off->text(), u"Accessibility is off: new texts only go to the received list"_s);
        QCOMPARE(off->textFormat(), Qt::PlainText);
        // A text kept in the list: the line stays, beside the status that says where it went.
        rig.receive(u"kept"_s);
        QVERIFY(!off->isHidden());
        QCOMPARE(rig.view().receivedTexts(), QStringList{u"kept"_s});

        rig.view().accessibilityButton()->click();
        Rig::settle();
        QVERIFY(rig.desktop.accessibility.trusted);
        QVERIFY(off->isHidden());

        rig.desktop.accessibility.trusted = false;
        rig.view().automaticInputSwitch()->click();
        Rig::settle();
        QVERIFY(!rig.model->automaticInput());
        QVERIFY(off->isHidden());
    }

    // A new language: every looked-up text, both status lines and the picker at once; the code,
    // the names and the received texts stay as they are.
    void languageSwitchRedrawsEverything() {
        Rig rig({u"Pixel"_s});
        rig.receive(u"收到的文字"_s);
        rig.model->appendToEditor(u"编辑中"_s);
        Rig::settle();
        ReceiverView &view = rig.view();
        const QString code = view.pairingCodeLabel()->text();
        QStringList before;
        for (QWidget *widget : view.textWidgets())
            before.append(textOf(widget));
        const QString linkBefore = view.linkStatusLabel()->text();
        const QString modelBefore = view.modelStatusLabel()->text();
        QComboBox *picker = view.languagePicker()->comboBox();
        QCOMPARE(picker->currentData().toString(), u"zh-Hans"_s);
        QCOMPARE(picker->itemText(0), u"跟随系统"_s);

        // As the user picks it.
        picker->setCurrentIndex(2);
        Q_EMIT picker->activated(2);
        QCOMPARE(rig.defaults.values.value(LanguageSettings::key), u"en"_s);
        // No turn of the event loop needed: the switch draws everything at once.
        QCOMPARE(Mnemonic::readable(view.languagePicker()->titleLabel()->text()), u"Interface Language"_s);
        QCOMPARE(picker->itemText(0), u"Follow System"_s);
        QCOMPARE(picker->itemText(1), u"简体中文"_s);
        QCOMPARE(picker->itemText(2), u"English"_s);
        QCOMPARE(picker->currentData().toString(), u"en"_s);
        QCOMPARE(view.linkStatusLabel()->text(), L10n::retranslate(linkBefore));
        QVERIFY(view.linkStatusLabel()->text() != linkBefore);
        QCOMPARE(view.modelStatusLabel()->text(), L10n::retranslate(modelBefore));
        QVERIFY(view.modelStatusLabel()->text() != modelBefore);
        const QList<QWidget *> widgets = view.textWidgets();
        for (qsizetype i = 0; i < widgets.size(); ++i) {
            const QString now = textOf(widgets.at(i));
            static const QRegularExpression han(u"\\p{Han}"_s);
            if (!before.at(i).contains(han))
                continue; // the name, or a hidden switch
            QVERIFY2(now != before.at(i), qPrintable(now));
            QVERIFY2(!now.contains(han), qPrintable(now));
        }
        QCOMPARE(rig.menu().showAction()->text(), u"&Show Quillcast"_s);
        QCOMPARE(rig.menu().statusAction()->text(), view.linkStatusLabel()->text());
        QCOMPARE(rig.menu().quitAction()->text(), u"&Quit"_s);
        QCOMPARE(Mnemonic::readable(view.rememberedButton()->text()), u"Devices remembered: 1"_s);
        QCOMPARE(rig.forgetItems(), QStringList{u"Forget Pixel"_s});
        // Unchanged: the code, the received text and the editor.
        QCOMPARE(view.pairingCodeLabel()->text(), code);
        QCOMPARE(view.receivedTexts(), QStringList{u"收到的文字"_s});
        QCOMPARE(view.editor()->toPlainText(), u"编辑中"_s);
        QCOMPARE(view.receivedList()->buttonText(), u"Append to Editor"_s);

        // An unknown stored value selects no option.
        rig.language->setSelection(u"fr"_s);
        QCOMPARE(picker->currentIndex(), -1);
    }

    // The tray menu by keyboard alone: each item that does something has a letter of its own,
    // and its letter does it (S shows the window, C copies the editor, L switches start at login).
    void trayMenuByLetters_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << u"en"_s;
        QTest::newRow("Chinese") << u"zh-Hans"_s;
    }
    void trayMenuByLetters() {
        QFETCH(QString, language);
        Rig rig({}, language, true);
        MenuContent &content = rig.menu();
        QList<QAction *> items{content.showAction(), content.copyAction(),
                               content.autostartAction(), content.quitAction()};
        QSet<QString> letters;
        for (QAction *item : items) {
            const QString letter = QKeySequence::mnemonic(item->text()).toString();
            QVERIFY2(!letter.isEmpty(), qPrintable(item->text()));
            letters.insert(letter);
        }
        QCOMPARE(letters.size(), items.size());

        rig.app->window()->close();
        rig.model->setLastText(u"to copy"_s);
        Rig::settle();
        QMenu *menu = rig.app->menu();
        const auto press = [&](Qt::Key key) {
            menu->popup(QPoint(10, 10));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            QTest::keyClick(menu, key);
            QTRY_VERIFY(!menu->isVisible());
        };
        QSignalSpy copied(content.copyAction(), &QAction::triggered);
        press(Qt::Key_C);
        QCOMPARE(copied.size(), 1);
        press(Qt::Key_L);
        QVERIFY(rig.autostart->isEnabled());
        press(Qt::Key_S);
        QTRY_VERIFY(rig.app->window()->isVisible());
    }

    // Closing the window ends nothing: texts still arrive and show when it opens again.
    void closedWindowKeepsReceiving() {
        Rig rig;
        QMainWindow *window = rig.app->window();
        window->close();
        QVERIFY(!window->isVisible());
        rig.receive(u"while closed"_s);
        QCOMPARE(rig.model->received().size(), 1);
        rig.menu().showAction()->trigger();
        QVERIFY(window->isVisible());
        Rig::settle();
        QCOMPARE(rig.view().receivedTexts(), QStringList{u"while closed"_s});
    }

    // Names and statuses are shown as typed: markup stays text and loads nothing, & stays.
    void storedTextsAreShownAsTyped() {
        QTemporaryDir dir;
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(Qt::red);
        const QString file = dir.filePath(u"x.png"_s);
        QVERIFY(image.save(file));
        const QString name = u"<img src='"_s + file + u"'>Tom & Jerry's <b>phone</b>"_s;
        Rig rig({name});
        rig.model->setAutomaticInput(true);
        rig.desktop.workspace.frontmost = RunningApplication{42, name};
        rig.desktop.accessibility.element = FocusedElement{u"AXTextField"_s, {}, true, false};
        rig.model->receive(Packet{.kind = Packet::Kind::key, .text = u"left"_s}, [](DeliveryOutcome) {});
        Rig::settle();
        ReceiverView &view = rig.view();
        QCOMPARE(view.modelStatusLabel()->text(), u"已向 "_s + name + u" 发出左键"_s);
        const QList<QLabel *> links = view.linkLabels();
        for (QLabel *label : view.findChildren<QLabel *>()) {
            if (!links.contains(label))
                QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
        }
        // As text, the label needs the room of every character (an image would take 16 px).
        const QFontMetrics metrics(view.modelStatusLabel()->font());
        QVERIFY(view.modelStatusLabel()->heightForWidth(10000) <= 2 * metrics.height());
        QVERIFY(view.modelStatusLabel()->sizeHint().width() >=
                metrics.horizontalAdvance(u"Tom & Jerry's <b>phone</b>"_s));
        // The menu reads & as a mark: the name comes out as typed.
        QCOMPARE(Mnemonic::readable(view.rememberedMenu()->actions().at(0)->text()),
                 u"忘记 "_s + name);
        QCOMPARE(rig.forgetItems().at(0).count(u"&&"_s), 1);
    }

    void mnemonicsMarkOneLetter_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QChar>("letter");
        QTest::addColumn<QString>("marked");
        QTest::newRow("word start") << u"Copy Text"_s << QChar(u'T') << u"Copy &Text"_s;
        QTest::newRow("first letter") << u"Refresh Pairing Code"_s << QChar(u'R') << u"&Refresh Pairing Code"_s;
        QTest::newRow("inside a word") << u"Received Texts"_s << QChar(u'V') << u"Recei&ved Texts"_s;
        QTest::newRow("Chinese") << u"复制文字"_s << QChar(u'C') << u"复制文字(&C)"_s;
        QTest::newRow("Chinese with a Latin word")
            << u"显示 Quillcast"_s << QChar(u'S') << u"显示 Quillcast(&S)"_s;
        QTest::newRow("ampersand kept") << u"Tom & Jerry"_s << QChar(u'J') << u"Tom && &Jerry"_s;
        QTest::newRow("no such letter") << u"Quit"_s << QChar(u'X') << u"Quit(&X)"_s;
    }
    void mnemonicsMarkOneLetter() {
        QFETCH(QString, text);
        QFETCH(QChar, letter);
        QFETCH(QString, marked);
        QCOMPARE(Mnemonic::withLetter(text, letter), marked);
        QCOMPARE(Mnemonic::readable(marked), text);
    }

    // Keys alone: Tab leaves the editor, links open with Enter, every Alt letter and the
    // window's shortcuts act; also with the phone page's panel (no stop of its own), which
    // moves the connection box's buttons under the code.
    void keyboardAlone_data() {
        QTest::addColumn<bool>("withPage");
        QTest::addColumn<bool>("pageTls");
        QTest::newRow("no page") << false << false;
        QTest::newRow("page") << true << false;
        QTest::newRow("page over https") << true << true;
    }
    void keyboardAlone() {
        QFETCH(bool, withPage);
        QFETCH(bool, pageTls);
        Rig rig({u"Pixel"_s}, u"zh-Hans"_s, true, withPage, pageTls);
        QCOMPARE(rig.view().pagePanel() != nullptr, withPage);
        rig.receive(u"older"_s);
        rig.receive(u"newer"_s);
        QMainWindow *window = rig.app->window();
        window->activateWindow();
        // Shortcuts go by the focus window of the platform, not only the active widget.
        QVERIFY(QTest::qWaitFor([window] { return QGuiApplication::focusWindow() == window->windowHandle(); }));
        ReceiverView &view = rig.view();

        QPlainTextEdit *editor = view.editor();
        editor->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(editor, u"ab"_s);
        QTest::keyClick(editor, Qt::Key_Tab);
        QCOMPARE(editor->toPlainText(), u"ab"_s);
        QVERIFY(!editor->hasFocus());
        editor->setFocus(Qt::TabFocusReason);
        QTest::keyClick(editor, Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(!editor->hasFocus());
        Rig::settle();

        // Tab and Shift+Tab walk every control, top to bottom and back, the window's scroll
        // area taking no stop of its own.
        const QList<QWidget *> controls{
            view.copyButton(),          view.refreshButton(),     view.rememberedButton(),
            view.automaticInputSwitch(), view.accessibilityButton(),
            view.languagePicker()->comboBox(), view.autostartSwitch(),
            view.linkLabels().at(0),    view.linkLabels().at(1),  view.linkLabels().at(2),
            view.receivedList()};
        editor->setFocus(Qt::TabFocusReason);
        const QList<QWidget *> walk = tabWalk(window, true);
        QVERIFY2(walk == controls, qPrintable(describe(walk)));
        editor->setFocus(Qt::BacktabFocusReason);
        QList<QWidget *> back = tabWalk(window, false);
        std::reverse(back.begin(), back.end());
        QVERIFY2(back == controls, qPrintable(describe(back)));
        for (qsizetype i = 2; i < controls.size(); ++i) {
            // Visual order: each control below the one before, or beside it on its right.
            const QPoint before = controls.at(i - 1)->mapTo(window, QPoint());
            const QPoint here = controls.at(i)->mapTo(window, QPoint());
            QVERIFY2(here.y() >= before.y() + controls.at(i - 1)->height() / 2 ||
                         (here.x() > before.x() && qAbs(here.y() - before.y()) < controls.at(i)->height()),
                     qPrintable(describe({controls.at(i - 1), controls.at(i)})));
        }

        // An empty list is no stop: nothing to choose there.
        {
            Rig empty;
            QVERIFY(!(empty.view().receivedList()->focusPolicy() & Qt::TabFocus));
            empty.receive(u"one"_s);
            QVERIFY(empty.view().receivedList()->focusPolicy() & Qt::TabFocus);
        }
        window->activateWindow();
        QVERIFY(QTest::qWaitFor([window] { return QGuiApplication::focusWindow() == window->windowHandle(); }));

        // In the list, a row is chosen as soon as the focus comes; Down and Enter append.
        ReceivedList *list = view.receivedList();
        view.linkLabels().at(2)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), list);
        QCOMPARE(list->currentIndex().row(), 0);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        Rig::settle();
        QCOMPARE(rig.model->lastText(), u"ab\nolder"_s);
        QTest::keyClick(list, Qt::Key_Home);
        QTest::keyClick(list, Qt::Key_Space);
        Rig::settle();
        QCOMPARE(rig.model->lastText(), u"ab\nolder\nnewer"_s);
        rig.model->setLastText(u"ab"_s);
        Rig::settle();

        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(u"https"_s, &catcher, "open");
        for (QLabel *link : view.linkLabels()) {
            // The focus comes to a link by Tab, as the user brings it.
            QVERIFY2(walk.count(link) == 1, qPrintable(describe(walk)));
            editor->setFocus(Qt::TabFocusReason);
            while (QApplication::focusWidget() != link)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClick(link, Qt::Key_Return);
        }
        QDesktopServices::unsetUrlHandler(u"https"_s);
        QCOMPARE(catcher.opened, (QStringList{ReceiverView::websiteUrl(), ReceiverView::helpUrl(),
                                              ReceiverView::privacyUrl()}));

        QSignalSpy codes(&rig.model->link(), &PeerLink::pairingCodeChanged);
        // A button's letter presses it for a moment, as a click does.
        QTest::keyClick(window, Qt::Key_R, Qt::AltModifier);
        QTRY_COMPARE(codes.size(), 1);
        QTest::keyClick(window, Qt::Key_T, Qt::AltModifier);
        QTRY_VERIFY(rig.model->automaticInput());
        QTest::keyClick(window, Qt::Key_L, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), view.languagePicker()->comboBox());
        QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), editor);
        QTest::keyClick(window, Qt::Key_C, Qt::AltModifier);
        QTRY_COMPARE(rig.desktop.pasteboard.strings.value(0), u"ab"_s);
        QTest::keyClick(window, Qt::Key_A, Qt::AltModifier);
        QTRY_COMPARE(rig.desktop.logOf(u"accessibility.requestTrust"_s).size(), 1);
        // The devices' menu opens (and runs until it is closed).
        bool menuShown = false;
        QTimer closer;
        closer.setInterval(20);
        connect(&closer, &QTimer::timeout, view.rememberedMenu(), [&] {
            if (view.rememberedMenu()->isVisible()) {
                menuShown = true;
                view.rememberedMenu()->close();
                closer.stop();
            }
        });
        closer.start();
        QTest::keyClick(window, Qt::Key_D, Qt::AltModifier);
        QTRY_VERIFY(menuShown);

        QSignalSpy quit(rig.app->quitAction(), &QAction::triggered);
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.size(), 1);
        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!window->isVisible());
    }

    // English statuses read as sentences: a reason is never a capitalised sentence in
    // parentheses.
    void englishStatusesRead_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("arguments");
        const QStringList reasons{u"对方已断开"_s, u"握手超时"_s, u"连接已关闭"_s,
                                  u"收到无效数据，已关闭连接"_s, u"传输中断，消息未完成"_s};
        for (const QString &reason : reasons)
            QTest::newRow(qPrintable(u"link lost: "_s + reason))
                << u"直连断开，等待自动重连（%@）"_s << QStringList{L10n::text(reason)};
        QTest::newRow("not announced")
            << u"未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@"_s
            << QStringList{L10n::text(u"Avahi 守护进程未运行"_s), u"192.168.1.20"_s, u"40000"_s};
    }
    void englishStatusesRead() {
        QFETCH(QString, key);
        QFETCH(QStringList, arguments);
        FakeDefaults defaults;
        defaults.values.insert(LanguageSettings::key, u"en"_s);
        L10n::setDefaults(&defaults);
        for (QString &argument : arguments)
            argument = L10n::retranslate(argument);
        const QString status = L10n::text(key, arguments);
        L10n::setDefaults(nullptr);
        static const QRegularExpression sentenceInParentheses(u"\\(\\p{Lu}\\p{Ll}"_s);
        QVERIFY2(!status.contains(sentenceInParentheses), qPrintable(status));
        QVERIFY2(!status.contains(QRegularExpression(u"\\p{Han}"_s)), qPrintable(status));
        QVERIFY(status.contains(arguments.first()));
    }

    // Where the icon theme has no symbolic icon, the glyph follows the panel: dark on GNOME
    // whatever the style, else the desktop's colour scheme, else the desktops whose panels are
    // dark by default; where nothing says (a light panel as likely), the coloured symbol (0).
    // Never the application's palette.
    void trayGlyphFollowsTheDesktop_data() {
        using Scheme = DesktopColorScheme::Scheme;
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<Scheme>("scheme");
        QTest::addColumn<int>("darkPanel"); // 1 dark, -1 light, 0 unknown
        QTest::newRow("KDE light") << u"KDE"_s << Scheme::light << -1;
        QTest::newRow("KDE dark") << u"KDE"_s << Scheme::dark << 1;
        QTest::newRow("XFCE no preference") << u"XFCE"_s << Scheme::noPreference << 1;
        QTest::newRow("GNOME light style") << u"ubuntu:GNOME"_s << Scheme::light << 1;
        QTest::newRow("unknown, light") << QString() << Scheme::light << -1;
        QTest::newRow("MATE no preference") << u"MATE"_s << Scheme::noPreference << 0;
        QTest::newRow("a bare tray, no preference") << QString() << Scheme::noPreference << 0;
    }
    void trayGlyphFollowsTheDesktop() {
        using Scheme = DesktopColorScheme::Scheme;
        QFETCH(QString, desktop);
        QFETCH(Scheme, scheme);
        QFETCH(int, darkPanel);
        // A dark application palette changes nothing.
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        QApplication::setPalette(dark);
        const std::optional<bool> panel = trayPanelIsDark(desktop, scheme);
        QCOMPARE(panel ? (*panel ? 1 : -1) : 0, darkPanel);
        QApplication::setPalette(QPalette());
    }

    void portalColorSchemeValues() {
        using Scheme = DesktopColorScheme::Scheme;
        const auto wrapped = [](uint n) {
            return QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(n))));
        };
        QCOMPARE(DesktopColorScheme::fromPortal(wrapped(1)), Scheme::dark);
        QCOMPARE(DesktopColorScheme::fromPortal(wrapped(2)), Scheme::light);
        QCOMPARE(DesktopColorScheme::fromPortal(wrapped(0)), Scheme::noPreference);
        QCOMPARE(DesktopColorScheme::fromPortal(QVariant::fromValue(QDBusVariant(2u))), Scheme::light);
        QCOMPARE(DesktopColorScheme::fromPortal(QVariant(u"dark"_s)), Scheme::noPreference);
        QCOMPARE(DesktopColorScheme::fromPortal(QVariant()), Scheme::noPreference);
    }

    void linksUseTheWebsiteHost() {
        QCOMPARE(QUrl(ReceiverView::websiteUrl()).scheme(), u"https"_s);
        QCOMPARE(QUrl(ReceiverView::websiteUrl()).path(), u"/quillcast/"_s);
        QCOMPARE(QUrl(ReceiverView::websiteUrl()).query(), u"v=1.0-5"_s);
        QCOMPARE(QUrl(ReceiverView::helpUrl()).path(), u"/quillcast.html"_s);
        QCOMPARE(QUrl(ReceiverView::privacyUrl()).path(), u"/quillcast-privacy.html"_s);
        QVERIFY(!QUrl(ReceiverView::helpUrl()).host().isEmpty());
    }
};

QTEST_MAIN(TestReceiverView)
#include "tst_receiver_view.moc"
