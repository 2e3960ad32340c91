/*
 * Feeds packets to a ReceiverModel that sits on a fake desktop and scheduler, and checks the
 * answer, the status, the received list, the ledger of ids, the editor text and what reached the
 * pasteboard or the keys. A packet goes in through receive and its answer comes back by callback,
 * at once unless a test holds the posted key events. The id of a successful packet enters the
 * ledger, which answers repeats without a second delivery; the id of a failed one stays out, so
 * that it can be tried again. Each test builds its own fixture, so no list, ledger or pasteboard
 * carries over.
 */
#include "FakeReceiver.h"
#include "L10n.h"
#include "PeerLink.h"
#include "ReceiverModel.h"
#include "Delivery.h"
#include "TextInjector.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The model's answer to one packet; the fake desktop answers at once, so the reply has come by
// the time receive returns.
DeliveryOutcome receiveNow(ReceiverModel &model, const Packet &packet) {
    // The callback writes to this local by reference, so this helper is only for deliveries
    // answered before receive returns; tests that hold the posts call receive themselves.
    std::optional<DeliveryOutcome> outcome;
    model.receive(packet, [&outcome](DeliveryOutcome result) { outcome = std::move(result); });
    // Without an answer this gives a failure with a text of its own, so the caller's comparison
    // fails readably instead of reading an empty optional.
    return outcome.value_or(DeliveryOutcome{false, QStringLiteral("(no reply)")});
}

} // namespace

namespace {

using Fixture = FakeReceiver;

// The default argument is evaluated on each call, so two packets with the same text still have
// different ids. A repeat is made by sending the same packet object twice.
Packet transcript(const QString &text, QUuid id = QUuid::createUuid()) {
    return Packet{.kind = Packet::Kind::transcript, .id = id, .text = text};
}

Packet keyPacket(const QString &raw, QUuid id = QUuid::createUuid()) {
    return Packet{.kind = Packet::Kind::key, .id = id, .text = raw};
}

// The message names the frontmost app, which in the fixture is Editor unless a test changes it.
const QString pasteMessage = u"已向 Editor 发出粘贴；请确认文字已出现在光标处"_s;

} // namespace

class TestReceiverModel final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Clears the system languages before each test, so that the Chinese literals below match
    // whatever the machine's language is.
    void init() { L10n::setSystemLanguages({}); }

    void constructionStartsTheLink() {
        Fixture f;
        QCOMPARE(f.model->status(), L10n::text(u"请先点选目标 App 的输入框，再从手机发送文字"_s));
        QVERIFY(f.model->automaticInput());
        QVERIFY(f.model->lastText().isEmpty());
        QVERIFY(f.model->received().isEmpty());
        QVERIFY(f.model->link().isRunning());
        QVERIFY(f.model->link().hasListener());
        QVERIFY(f.listeners.latest()->serviceName.startsWith(u"desk-"_s));
    }

    void emptyHostNameIsMac() {
        // The second argument is the host name; when it is empty, the link takes the fixed name
        // "Mac".
        Fixture f(true, QString());
        QCOMPARE(f.model->link().name(), u"Mac"_s);
    }

    void pastedTextIsListedRecordedAndClearsTheEditor() {
        Fixture f;
        // The draft is here to be lost: a successful paste empties the editor, while
        // manualDelivery keeps the same draft.
        f.model->setLastText(u"draft"_s);
        QSignalSpy statusSpy(f.model.get(), &ReceiverModel::statusChanged);
        // The outer blanks and the line break must come through untouched, as the list and the
        // pasteboard are both compared with the untrimmed text.
        const Packet packet = transcript(u"  hello\nworld "_s);

        const DeliveryOutcome outcome = receiveNow(*f.model, packet);

        QCOMPARE(outcome, (DeliveryOutcome{true, pasteMessage}));
        QCOMPARE(f.model->received().size(), 1);
        QCOMPARE(f.model->received().first(), (ReceivedText{packet.id, packet.text}));
        QVERIFY(f.model->ledger().contains(packet.id));
        QCOMPARE(f.model->lastText(), QString());
        QCOMPARE(f.model->status(), pasteMessage);
        // The spy was set up after construction, so the one change counted is the final message,
        // with no interim status before it.
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(f.desktop.pasteboard.strings, QStringList{packet.text});
    }

    void manualDelivery_data() {
        // Text is pasted only with automatic input on and accessibility trusted. These rows are
        // the other three combinations, and all of them end in the list.
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("automatic input without trust") << true << false;
        QTest::newRow("automatic input off") << false << true;
        QTest::newRow("off and untrusted") << false << false;
    }

    void manualDelivery() {
        QFETCH(bool, automatic);
        QFETCH(bool, trusted);
        Fixture f;
        f.model->setAutomaticInput(automatic);
        f.desktop.accessibility.trusted = trusted;
        f.model->setLastText(u"draft"_s);
        const Packet packet = transcript(u"note"_s);

        const DeliveryOutcome outcome = receiveNow(*f.model, packet);

        // Keeping the text in the list already counts as success, so the id is recorded and a
        // resend would be answered from the ledger.
        QCOMPARE(outcome, (DeliveryOutcome{true, u"Mac 已收到文字，请在 Mac 点击复制"_s}));
        QCOMPARE(f.model->received(), (QList<ReceivedText>{{packet.id, u"note"_s}}));
        QVERIFY(f.model->ledger().contains(packet.id));
        QCOMPARE(f.model->status(), u"新文字已加入接收列表，当前编辑内容保持不变"_s);
        QCOMPARE(f.model->lastText(), u"draft"_s);
        // The pasteboard stays as it was, since copying is left to the user's click.
        QVERIFY(f.desktop.pasteboard.strings.isEmpty());
    }

    void newestTextIsListedFirst() {
        Fixture f;
        f.model->setAutomaticInput(false);
        const Packet first = transcript(u"one"_s);
        const Packet second = transcript(u"two"_s);
        receiveNow(*f.model, first);
        receiveNow(*f.model, second);
        QCOMPARE(f.model->received(),
                 (QList<ReceivedText>{{second.id, u"two"_s}, {first.id, u"one"_s}}));
    }

    // The list keeps the newest texts within its bounds, the oldest leaving first; the count
    // of texts ever received goes on.
    void receivedListIsBounded_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("kept");
        // This row meets the limit on the number of texts: twenty more are sent than may stay.
        QTest::newRow("many short texts") << 5 << int(ReceiverModel::receivedLimit) + 20
                                          << int(ReceiverModel::receivedLimit);
        // This row meets the byte limit instead. A QString takes two bytes per character, so each
        // text counts 128000 bytes, and the whole number of texts that fit is the limit divided by
        // that, rounded down.
        const int large = 64000;
        QTest::newRow("large texts") << large << 600
                                     << int(ReceiverModel::receivedByteLimit / (2 * large));
    }

    void receivedListIsBounded() {
        QFETCH(int, length);
        QFETCH(int, sent);
        QFETCH(int, kept);
        Fixture f;
        f.model->setAutomaticInput(false);
        QList<Packet> packets;
        for (int i = 0; i < sent; ++i) {
            // One string of its own per text, to hold the model to what it keeps.
            QString text(length, QChar(u'a' + i % 26));
            // The number replaces the first four characters, so the length stays the same and the
            // texts differ: with length 5, i = 27 starts as "bbbbb" and becomes "0027b".
            text.replace(0, 4, QString::number(i).rightJustified(4, u'0'));
            packets.append(transcript(text));
            receiveNow(*f.model, packets.last());
            // Gives up the test's own hold on the string, so that the list of packets keeps just
            // the ids for the checks below and not the large texts.
            packets.last().text.clear();
        }
        QCOMPARE(f.model->received().size(), qsizetype(kept));
        QCOMPARE(f.model->receivedCount(), quint64(sent));
        QCOMPARE(f.model->received().first().id, packets.last().id);
        // The oldest text left is the one at sent - kept: in the first row that is index 20, so
        // texts 0 to 19 are gone.
        QCOMPARE(f.model->received().last().id, packets.at(sent - kept).id);
        // The text is the packet's own string, not a copy of it.
        const Packet again = transcript(QString(length, u'z'));
        receiveNow(*f.model, again);
        // QString shares its buffer between copies, so equal addresses prove that the characters
        // were not duplicated. The packet is still alive here, so its address cannot have been
        // reused.
        QCOMPARE(f.model->received().first().text.constData(), again.text.constData());
    }

    // A paste whose chord went out but was never confirmed: the answer at the deadline is a
    // success that says the text may have arrived; the id is recorded, so the phone's resend
    // is not typed again.
    void unknownOutcomeIsRecorded() {
        Fixture f;
        // The chord is posted but gets no answer, so the delivery is still open when receive
        // returns.
        f.desktop.keyEvents.holdPosts = true;
        const Packet packet = transcript(u"maybe"_s);
        std::optional<DeliveryOutcome> outcome;
        f.model->receive(packet, [&outcome](DeliveryOutcome result) { outcome = result; });
        QVERIFY(!outcome);
        // Moves the fake clock to the deadline, which closes the delivery without any real
        // waiting.
        f.scheduler.advance(Delivery::deadline);
        QVERIFY(outcome);
        QVERIFY(outcome->success);
        QCOMPARE(outcome->message, u"Editor 没有及时回应，文字可能已输入，请查看光标处"_s);
        QCOMPARE(f.model->status(), outcome->message);
        QVERIFY(f.model->ledger().contains(packet.id));
        QCOMPARE(f.desktop.keyEvents.posted.size(), 1);

        // Posts are answered again from here, so a second paste would go through if the ledger did
        // not stop it; the count of posted chords must stay at one.
        f.desktop.keyEvents.holdPosts = false;
        QCOMPARE(receiveNow(*f.model, packet),
                 (DeliveryOutcome{true, u"此操作已接收，未重复执行"_s}));
        QCOMPARE(f.desktop.keyEvents.posted.size(), 1);
        QCOMPARE(f.model->received().size(), 1);
    }

    // Packets from two links at once (the TLS phone's and the page's): the second delivery
    // starts only once the first has been answered, and a repeat of the first's id that waited
    // meanwhile is answered from the ledger.
    void oneDeliveryAtATime() {
        Fixture f;
        f.desktop.keyEvents.holdPosts = true;
        const Packet first = transcript(u"one"_s);
        QList<DeliveryOutcome> answers;
        f.model->receive(first, [&answers](DeliveryOutcome o) { answers.append(o); });
        // The first delivery is still open, so its id is not in the ledger yet. The repeat has to
        // wait: answering it now would be too early, and delivering it would paste twice.
        f.model->receive(first, [&answers](DeliveryOutcome o) { answers.append(o); });
        QCOMPARE(f.desktop.logOf(u"pasteboard.setString"_s).size(), 1);
        QCOMPARE(answers.size(), 0);
        // Holding ends before the held post is answered, because that answer lets the waiting
        // packet proceed within the same call, and anything it posted would otherwise be held too.
        f.desktop.keyEvents.holdPosts = false;
        f.desktop.keyEvents.answerHeldPosts(true);
        // Both answers arrive inside answerHeldPosts, in the order of the packets, with no event
        // loop or clock involved.
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0), (DeliveryOutcome{true, pasteMessage}));
        QCOMPARE(answers.at(1), (DeliveryOutcome{true, u"此操作已接收，未重复执行"_s}));
        QCOMPARE(f.desktop.logOf(u"pasteboard.setString"_s).size(), 1);
    }

    void repeatIsAnsweredWithoutDelivery() {
        Fixture f;
        const Packet packet = transcript(u"once"_s);
        receiveNow(*f.model, packet);
        const QString status = f.model->status();

        const DeliveryOutcome again = receiveNow(*f.model, packet);

        QCOMPARE(again, (DeliveryOutcome{true, u"此操作已接收，未重复执行"_s}));
        QCOMPARE(f.model->received().size(), 1);
        // The reply about the repeat goes to the sender alone; the status keeps the message of the
        // real delivery.
        QCOMPARE(f.model->status(), status);
        QCOMPARE(f.desktop.pasteboard.strings.size(), 1);
    }

    void failedPasteIsNotRecordedAndIsTriedAgain() {
        Fixture f;
        // With this program itself in front there is no other app to paste into, so the delivery
        // is refused.
        f.desktop.workspace.frontmost = RunningApplication{f.desktop.workspace.ownPid, u"Me"_s};
        const Packet packet = transcript(u"retry me"_s);
        const QString refusal = L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s);

        QCOMPARE(receiveNow(*f.model, packet), (DeliveryOutcome{false, refusal}));
        QCOMPARE(f.model->status(), refusal);
        QVERIFY(!f.model->ledger().contains(packet.id));
        // The text is listed although its paste failed, so the user can still get at it on this
        // side.
        QCOMPARE(f.model->received().size(), 1);

        f.desktop.workspace.frontmost = RunningApplication{42, u"Editor"_s};
        QCOMPARE(receiveNow(*f.model, packet), (DeliveryOutcome{true, pasteMessage}));
        // The retry adds a second entry with the same id. The list does not filter by id; repeats
        // are stopped by the ledger, and a failed packet is not in it.
        QCOMPARE(f.model->received(),
                 (QList<ReceivedText>{{packet.id, packet.text}, {packet.id, packet.text}}));
        QVERIFY(f.model->ledger().contains(packet.id));
    }

    void keysAreDeliveredEvenInManualModeAndNeverListed() {
        Fixture f;
        // Manual mode holds back texts but not keys: a key press has no text to keep in the list
        // for later.
        f.model->setAutomaticInput(false);
        f.model->setLastText(u"draft"_s);
        const Packet packet = keyPacket(u"left"_s);
        const QString message = u"已向 Editor 发出左键"_s;

        QCOMPARE(receiveNow(*f.model, packet), (DeliveryOutcome{true, message}));
        QCOMPARE(f.model->status(), message);
        QVERIFY(f.model->received().isEmpty());
        QCOMPARE(f.model->lastText(), u"draft"_s);
        QCOMPARE(f.desktop.keyEvents.posted.size(), 1);

        // Keys go through the ledger as well, so a resent packet does not move the cursor twice.
        QCOMPARE(receiveNow(*f.model, packet), (DeliveryOutcome{true, u"此操作已接收，未重复执行"_s}));
        QCOMPARE(f.desktop.keyEvents.posted.size(), 1);
    }

    void failedKeyIsNotRecorded() {
        Fixture f;
        // Without trust a text is still accepted into the list, but a key has nothing to fall back
        // on, so it fails and its id stays free for another try.
        f.desktop.accessibility.trusted = false;
        const Packet packet = keyPacket(u"enter"_s);
        const DeliveryOutcome outcome = receiveNow(*f.model, packet);
        QCOMPARE(outcome, (DeliveryOutcome{false, L10n::text(u"Mac 尚未授予辅助功能权限"_s)}));
        QCOMPARE(f.model->status(), outcome.message);
        QVERIFY(!f.model->ledger().contains(packet.id));
    }

    void otherKindsAreRefused_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("receipt") << int(Packet::Kind::receipt) << u"x"_s;
        QTest::newRow("authenticate") << int(Packet::Kind::authenticate) << u"{}"_s;
        QTest::newRow("rejected") << int(Packet::Kind::rejected) << QString();
        // Key names are matched by exact case: "enter" is taken as a key in the test above,
        // "ENTER" is not.
        QTest::newRow("key that is no key") << int(Packet::Kind::key) << u"ENTER"_s;
    }

    void otherKindsAreRefused() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        Fixture f;
        const QString status = f.model->status();
        const Packet packet{.kind = Packet::Kind(kind), .text = text};

        QCOMPARE(receiveNow(*f.model, packet), (DeliveryOutcome{false, u"请在手机编辑文字后发送"_s}));
        // Unlike a failed delivery, a refused packet leaves the status alone; the refusal is only
        // in the answer.
        QCOMPARE(f.model->status(), status);
        QVERIFY(f.model->received().isEmpty());
        QVERIFY(!f.model->ledger().contains(packet.id));
        QVERIFY(f.desktop.keyEvents.posted.isEmpty());
    }

    void copyTextWritesTheEditorEvenWhenEmpty_data() {
        QTest::addColumn<QString>("editor");
        QTest::newRow("empty") << QString();
        QTest::newRow("text") << u"line 1\nline 2"_s;
    }

    void copyTextWritesTheEditorEvenWhenEmpty() {
        QFETCH(QString, editor);
        Fixture f;
        // Something is on the pasteboard beforehand, so that copying an empty editor has content
        // to replace and cannot pass as doing nothing.
        f.desktop.pasteboard.content = {PasteboardItem{{u"image/png"_s, "png"}}};
        f.model->setLastText(editor);

        f.model->copyText();

        QCOMPARE(f.desktop.pasteboard.strings, QStringList{editor});
        // A user's own copy is no dictation: clipboard histories may keep it.
        QCOMPARE(f.desktop.pasteboard.extraFormats, QList<PasteboardItem>{PasteboardItem{}});
        QCOMPARE(f.model->status(), u"已复制，可手动粘贴到目标输入框"_s);
    }

    void copyDropsAPendingRestore() {
        Fixture f;
        f.desktop.pasteboard.content = {PasteboardItem{{u"image/png"_s, "png"}}};
        // The paste puts the dictated text in place of the image and leaves the image's return
        // pending until restoreDelay has passed.
        receiveNow(*f.model, transcript(u"dictated"_s));
        f.model->setLastText(u"mine"_s);
        f.model->copyText();
        // This is when the image would come back. Had copyText left the restore pending, it would
        // now wipe out the text the user has just copied.
        f.scheduler.advance(TextInjector::restoreDelay);
        QCOMPARE(f.desktop.pasteboard.strings.last(), u"mine"_s);
        QCOMPARE(f.desktop.pasteboard.content.size(), 1);
        QVERIFY(!f.desktop.pasteboard.content.first().contains(u"image/png"_s));
    }

    void requestAccessTellsWhatToDoNext() {
        Fixture f;
        f.desktop.accessibility.trusted = false;
        // The request is answered with enabled although trust was off before, and the status
        // follows that answer with advice on what to do next.
        f.desktop.accessibility.requestAnswer = Accessibility::TrustRequest::enabled;
        f.model->requestAccess();
        QCOMPARE(f.model->status(),
                 L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s));
    }

    void appendToEditor() {
        Fixture f;
        QSignalSpy spy(f.model.get(), &ReceiverModel::lastTextChanged);
        f.model->appendToEditor(u"first"_s);
        QCOMPARE(f.model->lastText(), u"first"_s);
        QCOMPARE(spy.count(), 1);
        f.model->appendToEditor(u"first"_s);
        QCOMPARE(f.model->lastText(), u"first\nfirst"_s);
        // The count goes from 1 to 3: appending to an empty editor notifies once and adds no line
        // break, while appending to a filled one notifies twice.
        QCOMPARE(spy.count(), 3);
    }

    void everyAssignmentNotifies() {
        Fixture f;
        QSignalSpy text(f.model.get(), &ReceiverModel::lastTextChanged);
        QSignalSpy automatic(f.model.get(), &ReceiverModel::automaticInputChanged);
        // Both values equal what the model already holds after construction, yet each setter must
        // still notify once.
        f.model->setLastText(QString());
        f.model->setAutomaticInput(true);
        QCOMPARE(text.count(), 1);
        QCOMPARE(automatic.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestReceiverModel)
#include "tst_receiver_model.moc"
