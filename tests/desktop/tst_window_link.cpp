/*
 * Drives a receiver window and two test phones through one sequence whose steps build on each
 * other: the first phone pairs and sends, the second does the same, the first returns with its
 * token, and both are forgotten from the menu. After an exchange the test lets the window settle,
 * then compares the view's labels and menu with the devices the link remembers. A phone is closed
 * and its departure awaited before the other connects.
 */
#include "Mnemonic.h"
#include "RealWindow.h"
#include "ReceiverView.h"

#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QPushButton>

using namespace Qt::StringLiterals;

// A phone pairs through the real link and sends a text: the window shows the device, the
// connected status and the text.
class TestWindowLink final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pairingShowsInTheWindow() {
        RealWindow window(u"en"_s);
        ReceiverView &view = *window.app->view();
        const quint16 port = window.waitForPort();
        QVERIFY(port != 0);
        RealWindow::settle();
        QCOMPARE(view.pairingCodeLabel()->text(), window.link().pairingCode());
        QVERIFY(view.rememberedButton()->isHidden());

        e2e::Phone phone;
        PairingWelcome welcome;
        QVERIFY2(phone.pairByCode(port, window.link().pairingCode(), &welcome),
                 qPrintable(phone.client.errorString()));
        // The receipt is checked for being there before its success is read, as no answer and a
        // refusal are different failures.
        const auto receipt = phone.send(e2e::transcript(u"hello from the phone"_s));
        QVERIFY(receipt);
        QVERIFY(receipt->success);
        RealWindow::settle();

        QCOMPARE(view.linkStatusLabel()->text(), u"Connected to Phone · Direct link on the local network"_s);
        QVERIFY(!view.rememberedButton()->isHidden());
        QCOMPARE(Mnemonic::readable(view.rememberedButton()->text()), u"Devices remembered: 1"_s);
        QCOMPARE(view.rememberedMenu()->actions().size(), 1);
        QCOMPARE(view.rememberedMenu()->actions().at(0)->text(), u"Forget Phone"_s);
        QCOMPARE(window.link().remembered().at(0).name, u"Phone"_s);
        QCOMPARE(view.receivedTexts(), QStringList{u"hello from the phone"_s});
        QCOMPARE(view.modelStatusLabel()->text(),
                 L10n::text(u"新文字已加入接收列表，当前编辑内容保持不变"_s));

        // A second phone is told apart by its number; the first keeps its name.
        const auto waitUntilFree = [&window] {
            // The spy is in place before the event loop runs again, so the status change that
            // follows the close is not missed.
            QSignalSpy status(&window.link(), &PeerLink::statusChanged);
            QVERIFY(status.wait(5000));
            RealWindow::settle();
        };
        phone.client.close();
        waitUntilFree();
        e2e::Phone second;
        QVERIFY2(second.pairByCode(port, window.link().pairingCode(), &welcome),
                 qPrintable(second.client.errorString()));
        QVERIFY(second.send(e2e::transcript(u"from the second"_s)));
        RealWindow::settle();
        const auto names = [&window] {
            // Keyed by identity, so the comparisons do not depend on the order in which the link
            // lists its devices.
            QHash<QUuid, QString> byId;
            for (const RememberedDevice &device : window.link().remembered())
                byId.insert(device.id, device.name);
            return byId;
        };
        QCOMPARE(names(), (QHash<QUuid, QString>{{phone.identity, u"Phone"_s},
                                                 {second.identity, u"Phone 2"_s}}));
        second.client.close();
        waitUntilFree();
        // Coming back with the token instead of the code must find the existing entry: still two
        // devices, under the same names.
        QVERIFY(phone.returnWithToken(port, &welcome));
        QVERIFY(phone.send(e2e::transcript(u"back again"_s)));
        RealWindow::settle();
        QCOMPARE(names(), (QHash<QUuid, QString>{{phone.identity, u"Phone"_s},
                                                 {second.identity, u"Phone 2"_s}}));

        // Forgetting the connected one from the menu disconnects it; forgetting the last one
        // removes the menu.
        const auto forget = [&view](const QString &title) {
            // Returns right after the trigger, because forgetting a device changes the menu being
            // walked. Gives false when no entry has the title.
            for (QAction *action : view.rememberedMenu()->actions())
                if (action->text() == title)
                    return action->trigger(), true;
            return false;
        };
        QVERIFY(forget(u"Forget Phone"_s));
        // The phone sees its connection closed from the receiver's side; the test does not close
        // it.
        QVERIFY(phone.client.waitForClosed());
        RealWindow::settle();
        QCOMPARE(names(), (QHash<QUuid, QString>{{second.identity, u"Phone 2"_s}}));
        QVERIFY(forget(u"Forget Phone 2"_s));
        RealWindow::settle();
        QVERIFY(view.rememberedButton()->isHidden());
        QVERIFY(window.link().remembered().isEmpty());
    }
};

QTEST_MAIN(TestWindowLink)
#include "tst_window_link.moc"
