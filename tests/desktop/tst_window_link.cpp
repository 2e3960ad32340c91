#include "RealWindow.h"
#include "ReceiverView.h"
#include "TwoLineLabel.h"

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
        const auto receipt = phone.send(e2e::transcript(u"hello from the phone"_s));
        QVERIFY(receipt);
        QVERIFY(receipt->success);
        RealWindow::settle();

        QCOMPARE(view.linkStatusLabel()->text(), u"Connected to iPhone · Direct link on the local network"_s);
        QVERIFY(!view.rememberedButton()->isHidden());
        QCOMPARE(view.rememberedButton()->text(), u"Devices remembered: 1"_s);
        QCOMPARE(view.rememberedMenu()->actions().size(), 1);
        QCOMPARE(view.rememberedMenu()->actions().at(0)->text(), u"Forget iPhone"_s);
        QCOMPARE(view.receivedLabels().size(), 1);
        QCOMPARE(view.receivedLabels().at(0)->text(), u"hello from the phone"_s);
        QCOMPARE(view.modelStatusLabel()->text(),
                 L10n::text(u"新文字已加入接收列表，当前编辑内容保持不变"_s));

        // Forgetting it from the menu disconnects it and removes the menu.
        view.rememberedMenu()->actions().at(0)->trigger();
        QVERIFY(phone.client.waitForClosed());
        RealWindow::settle();
        QVERIFY(view.rememberedButton()->isHidden());
        QVERIFY(window.link().remembered().isEmpty());
    }
};

QTEST_MAIN(TestWindowLink)
#include "tst_window_link.moc"
