#include "AutostartEntry.h"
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
#include "PairingRecords.h"
#include "PairingVault.h"
#include "PeerLink.h"
#include "TrayApplication.h"
#include "ReceiverModel.h"
#include "ReceiverView.h"
#include "TextInjector.h"
#include "TwoLineLabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {

// The window and the tray menu on a model of fakes; phones remembered from the start when
// given. The model starts in manual mode unless told otherwise, so texts collect in the list.
struct Rig {
    FakeDefaults defaults;
    FakeDesktop desktop;
    FakeScheduler scheduler;
    FakeSecretStore store;
    FakeSecureRandom random;
    FakeListenerFactory listeners;
    TextInjector injector{desktop.workspace, desktop.accessibility, desktop.secureInput,
                          desktop.keyEvents, desktop.pasteboard,    scheduler};
    std::unique_ptr<ReceiverModel> model;
    std::unique_ptr<LanguageSettings> language;
    std::unique_ptr<TrayApplication> app;

    explicit Rig(const QStringList &phones = {}, const QString &languageCode = u"zh-Hans"_s) {
        defaults.values.insert(LanguageSettings::key, languageCode);
        L10n::setDefaults(&defaults);
        if (!phones.isEmpty()) {
            PairingRecords records = PairingRecords::makeNew();
            for (const QString &name : phones)
                records.remember(RememberedDevice{QUuid::createUuid(), name,
                                                  u"dG9rZW4tdG9rZW4tdG9rZW4tdG9rZW4tdG9rZW4tMDA="_s});
            store.items.insert(
                FakeSecretStore::key({PairingVault::service, u"receiver"_s}),
                {records.encode(), SecretStore::Accessibility::afterFirstUnlockThisDeviceOnly});
        }
        model = std::make_unique<ReceiverModel>(u"desk"_s, store, random, listeners, scheduler,
                                                injector, desktop.pasteboard);
        model->setAutomaticInput(false);
        language = std::make_unique<LanguageSettings>(defaults);
        app = std::make_unique<TrayApplication>(*model, *language, nullptr,
                                                TrayApplication::Options{.useTray = false});
        settle();
    }
    ~Rig() {
        app.reset();
        model.reset();
        L10n::setDefaults(nullptr);
    }

    ReceiverView &view() const { return *app->view(); }
    MenuContent &menu() const { return *app->menuContent(); }
    // Lets the views draw what changed (they do so once per turn of the event loop).
    static void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    void receive(const QString &text) {
        model->receive(Packet{.kind = Packet::Kind::transcript, .text = text}, [](DeliveryOutcome) {});
        settle();
    }
    QStringList forgetItems() const {
        QStringList titles;
        for (QAction *action : view().rememberedMenu()->actions())
            titles.append(action->text());
        return titles;
    }
};

QString textOf(QWidget *widget) {
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *box = qobject_cast<QGroupBox *>(widget))
        return box->title();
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
        QCOMPARE(window->size(), QSize(620, 800));
        QCOMPARE(window->minimumSize(), QSize(560, 760));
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
        const QList<QPushButton *> buttons = rig.view().appendButtons();
        QCOMPARE(buttons.size(), 2);
        const QList<TwoLineLabel *> labels = rig.view().receivedLabels();
        QCOMPARE(labels.at(0)->text(), u"second\nline two\nline three and more"_s);
        QCOMPARE(labels.at(1)->text(), u"first"_s);
        // At most two lines are shown of a longer text; the button appends all of it.
        QCOMPARE(labels.at(0)->visibleLines().size(), 2);
        QCOMPARE(labels.at(1)->visibleLines(), QStringList{u"first"_s});

        buttons.at(1)->click(); // into the empty editor: no line break first
        Rig::settle();
        QCOMPARE(rig.view().editor()->toPlainText(), u"first"_s);
        buttons.at(0)->click();
        buttons.at(1)->click(); // the same entry twice adds it twice
        Rig::settle();
        QCOMPARE(rig.model->lastText(),
                 u"first\nsecond\nline two\nline three and more\nfirst"_s);
        QCOMPARE(rig.view().editor()->toPlainText(), rig.model->lastText());
        QCOMPARE(rig.model->received().size(), 2); // the list itself is unchanged
    }

    // A new text adds one row; the rows already drawn stay the same widgets.
    void newTextAddsOneRow() {
        Rig rig;
        rig.receive(u"one"_s);
        TwoLineLabel *first = rig.view().receivedLabels().at(0);
        rig.receive(u"two"_s);
        rig.receive(u"three"_s);
        const QList<TwoLineLabel *> labels = rig.view().receivedLabels();
        QCOMPARE(labels.size(), 3);
        QCOMPARE(labels.at(2), first);
        QCOMPARE(labels.at(0)->text(), u"three"_s);
    }

    void rememberedMenuFollowsTheDevices() {
        {
            Rig rig;
            QVERIFY(rig.view().rememberedButton()->isHidden());
        }
        Rig rig({u"Pixel"_s, u"Anna's phone"_s});
        QPushButton *button = rig.view().rememberedButton();
        QVERIFY(!button->isHidden());
        QCOMPARE(button->text(), u"已记住 2 台设备"_s);
        QCOMPARE(rig.forgetItems(), (QStringList{u"忘记 Pixel"_s, u"忘记 Anna's phone"_s}));

        rig.view().rememberedMenu()->actions().at(0)->trigger();
        Rig::settle();
        QCOMPARE(rig.model->link().remembered().size(), 1);
        QCOMPARE(button->text(), u"已记住 1 台设备"_s);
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
        QCOMPARE(view.languagePicker()->titleLabel()->text(), u"Interface Language"_s);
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
        QCOMPARE(rig.menu().showAction()->text(), u"Show Quillcast"_s);
        QCOMPARE(rig.menu().statusAction()->text(), view.linkStatusLabel()->text());
        QCOMPARE(rig.menu().quitAction()->text(), u"Quit"_s);
        QCOMPARE(view.rememberedButton()->text(), u"Devices remembered: 1"_s);
        QCOMPARE(rig.forgetItems(), QStringList{u"Forget Pixel"_s});
        // Unchanged: the code, the received text and the editor.
        QCOMPARE(view.pairingCodeLabel()->text(), code);
        QCOMPARE(view.receivedLabels().at(0)->text(), u"收到的文字"_s);
        QCOMPARE(view.editor()->toPlainText(), u"编辑中"_s);
        QCOMPARE(view.appendButtons().at(0)->text(), u"Append to Editor"_s);

        // An unknown stored value selects no option.
        rig.language->setSelection(u"fr"_s);
        QCOMPARE(picker->currentIndex(), -1);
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
        QCOMPARE(rig.view().receivedLabels().size(), 1);
        QCOMPARE(rig.view().receivedLabels().at(0)->text(), u"while closed"_s);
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
