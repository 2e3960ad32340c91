// The whole road in a Wayland session: a phone's texts and keys, through the headless receiver
// as its own process (which finds the session by itself), into a GTK application's field;
// receipts, the ledger and manual mode as on X11. Run under scripts/with-x11 instead, the same
// with `--entry insert` on the X11 desktop.

#include "ReceiverProcess.h"
#include "TargetProcess.h"
#include "WaylandClipboard.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <signal.h>

using namespace Qt::StringLiterals;
using namespace e2e;

namespace {

// A GTK 3 window with a line field and a password field.
class Target : public TargetProcess {
public:
    bool start() {
        return TargetProcess::start(u"/usr/bin/python3"_s, {QStringLiteral(QC_GTK_FIELDS), u"3"_s});
    }
};

bool wayland() {
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// What the receiver needs to find the Wayland session by itself; nothing on X11.
QProcessEnvironment session() {
    QProcessEnvironment session;
    if (wayland()) {
        session.insert(u"WAYLAND_DISPLAY"_s, qEnvironmentVariable("WAYLAND_DISPLAY"));
        session.insert(u"XDG_SESSION_TYPE"_s, u"wayland"_s);
    }
    return session;
}

// A session that gives no key road (scripts/with-compositor without a portal, and no grant).
bool noKeyRoad() {
    return qEnvironmentVariable("QC_EXPECTED_ROAD") == u"none"_s;
}

// Waits until the clipboard holds the text, as another client reads it; *seen says what it
// held instead.
bool clipboardHolds(const QByteArray &text, QString *seen) {
    if (wayland())
        return wayland_clipboard::waitFor(text, 15000, seen);
    QByteArray last;
    const bool held = waitUntil(
        [&] {
            QProcess paste;
            paste.start(u"xclip"_s, {u"-o"_s, u"-selection"_s, u"clipboard"_s});
            if (!paste.waitForFinished(3000)) {
                paste.kill();
                paste.waitForFinished(1000);
            }
            last = paste.readAllStandardOutput();
            return last == text;
        },
        15000, 400);
    *seen = u"the clipboard held \"%1\""_s.arg(QString::fromUtf8(last));
    return held;
}

// A line of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 statusKb(qint64 pid, const char *field) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

class TestWaylandReceiver final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(wayland() || qEnvironmentVariableIsSet("DISPLAY"),
                 "run inside scripts/with-wayland or scripts/with-x11");
        QVERIFY(m_home.isValid());
    }

    void phoneTextsAndKeysArriveInTheFocusedField() {
        if (noKeyRoad())
            QSKIP("this session gives no key road");
        Target target;
        QVERIFY(target.start());
        const QStringList arguments =
            wayland() ? QStringList{} : QStringList{u"--entry"_s, u"insert"_s};
        Receiver receiver(m_home.path(), m_home.path() + u"/store"_s, !wayland(), arguments,
                          false, session());
        Phone phone;
        QString problem;
        // The X11 desktop starts with accessibility off.
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true}), qPrintable(problem));
        QVERIFY(target.focus("line"));

        // Inserted exactly as sent; the receipt says so, naming the application.
        const Packet text = transcript(u"  你好, world ✓ é € 😀 中文 "_s);
        std::optional<Packet> receipt = phone.sendUntilAccepted(text);
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        QCOMPARE(receipt->id, text.id);
        QVERIFY2(receipt->text.startsWith(u"已在 "_s) && receipt->text.contains(u"光标处输入文字"_s),
                 qPrintable(receipt->text));
        QCOMPARE(target.field(u"line"_s), text.text);

        // The same packet again: answered from the ledger, not typed twice.
        receipt = phone.send(text);
        QVERIFY(receipt && receipt->success);
        QCOMPARE(receipt->text, u"此操作已接收，未重复执行"_s);
        QCOMPARE(target.field(u"line"_s), text.text);

        // A remote key acts on the same field, through the compositor.
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"left"_s});
        QVERIFY2(receipt && receipt->success, receipt ? qPrintable(receipt->text) : "no receipt");
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"delete"_s});
        QVERIFY(receipt && receipt->success);
        QVERIFY(waitUntil([&] {
            return target.field(u"line"_s) == text.text.chopped(2) + u" "_s;
        }));

        // Nothing goes into a password field.
        QVERIFY(target.focus("password"));
        const QString passwordRefused = u"不操作密码框，请选择普通输入框"_s;
        receipt = phone.sendUntil(transcript(u"secret?"_s),
                                  [&](const Packet &r) { return r.text == passwordRefused; });
        QVERIFY2(receipt && receipt->text == passwordRefused, qPrintable(said(receipt)));
        QVERIFY(!receipt->success);
        QCOMPARE(target.field(u"password"_s), QString());

        // Manual mode: the text waits in the list, and copy puts it on the clipboard.
        QVERIFY(target.focus("line"));
        receiver.command("auto off");
        QVERIFY(receiver.waitFor([](const json &e) {
            return e["event"] == "automaticInput" && e["on"] == false;
        }));
        const Packet kept = transcript(u"留着 😀"_s);
        receipt = phone.send(kept);
        QVERIFY(receipt && receipt->success);
        QCOMPARE(receipt->text, u"Mac 已收到文字，请在 Mac 点击复制"_s);
        QCOMPARE(target.field(u"line"_s), text.text.chopped(2) + u" "_s);
        receiver.command("append 0");
        receiver.command("copy");
        QString seen;
        QVERIFY2(clipboardHolds(kept.text.toUtf8(), &seen), qPrintable(seen));

        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
        QCOMPARE(receiver.process().exitCode(), 0);
    }

    // No key road in the session (no portal, no grant): texts still go in through the field's
    // editable text, and every key is refused with the reason, never answered as sent.
    void keysWithoutARoadAreRefused() {
        if (!noKeyRoad())
            QSKIP("this session gives a key road");
        Target target;
        QVERIFY(target.start());
        Receiver receiver(m_home.path(), m_home.path() + u"/store-none"_s, false, {}, false,
                          session());
        QString problem;
        QVERIFY2(receiver.waitUntilReady(&problem), qPrintable(problem));
        // Said from the start, before any key is refused.
        const QString notice =
            u"此桌面未提供发送按键的途径：能直接输入的文字框仍可收到文字，按键和粘贴则无法使用；请安装 xdg-desktop-portal 及桌面的门户后端"_s;
        QVERIFY2(waitUntil(
                     [&] {
                         for (const json &e : receiver.events())
                             if (isStatus(e, "model", notice))
                                 return true;
                         return false;
                     },
                     20000),
                 "no status at start says that keys cannot be sent");
        Phone phone;
        QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
        QVERIFY(target.focus("line"));
        const Packet text = transcript(u"été 中文 😀yx"_s);
        std::optional<Packet> receipt = phone.sendUntilAccepted(text);
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        QCOMPARE(target.field(u"line"_s), text.text);
        const QString reason =
            u"此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端"_s;
        for (const char *key : {"left", "delete", "enter"}) {
            receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = QString::fromLatin1(key)});
            QVERIFY(receipt);
            QVERIFY2(!receipt->success, qPrintable(receipt->text));
            QCOMPARE(receipt->text, reason);
        }
        QCOMPARE(target.field(u"line"_s), text.text);
        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
    }

    // A field that takes longer to insert than the receiver waits for an answer: the receipt
    // comes in time and says the text may have arrived (a success, so that the phone does not
    // resend), the text arrives once, and the phone's resend under the same id is not typed
    // again.
    void aLateInsertionIsTypedOnce() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Target target;
        QVERIFY(target.start());
        Receiver receiver(home.path(), home.path() + u"/store"_s, !wayland(),
                          {u"--entry"_s, u"insert"_s}, false, session());
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true}), qPrintable(problem));
        QVERIFY(target.focus("line"));
        // Typed normally first: the field is found and takes insertions.
        const std::optional<Packet> first = phone.sendUntilAccepted(transcript(u"a"_s));
        QVERIFY2(first && first->success, qPrintable(said(first)));
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"a"_s; }));
        QVERIFY(target.command("slow line 2.5", "slow"));

        const Packet text = transcript(u"hello"_s);
        QElapsedTimer clock;
        clock.start();
        std::optional<Packet> receipt = phone.send(text);
        QVERIFY2(receipt, receiver.process().readAllStandardError().constData());
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(receipt->id, text.id);
        QVERIFY2(receipt->success, qPrintable(receipt->text));
        QVERIFY2(receipt->text.contains(u"可能已输入"_s), qPrintable(receipt->text));
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"ahello"_s; }));

        // The phone did not hear in time and sends it again.
        receipt = phone.send(text);
        QVERIFY(receipt && receipt->success);
        QCOMPARE(receipt->text, u"此操作已接收，未重复执行"_s);
        QTest::qWait(3000);
        QCOMPARE(target.field(u"line"_s), u"ahello"_s);

        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
    }

    // The compositor stalls (stopped here) while a key goes out: the receipt still comes
    // within the delivery's bound and, on a Wayland protocol road, says the key may have been
    // pressed, neither "sent" nor refused; once the compositor runs again the key acts, and the
    // next key is sent.
    void aStalledCompositorIsAnsweredInTime() {
        const pid_t compositor = pid_t(qEnvironmentVariableIntValue("QC_COMPOSITOR_PID"));
        if (compositor <= 0 || noKeyRoad())
            QSKIP("needs scripts/with-compositor and a key road");
        Target target;
        QVERIFY(target.start());
        Receiver receiver(m_home.path(), m_home.path() + u"/store-stalled"_s, false, {}, false,
                          session());
        Phone phone;
        QString problem;
        QVERIFY2(receiver.pair(phone, &problem), qPrintable(problem));
        QVERIFY(target.focus("line"));
        const Packet text = transcript(u"ab"_s);
        std::optional<Packet> receipt = phone.sendUntilAccepted(text);
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        // A first key on a running compositor: the road is open.
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"left"_s});
        QVERIFY2(receipt && receipt->success, qPrintable(said(receipt)));
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"ab"_s; }));

        QVERIFY(::kill(compositor, SIGSTOP) == 0);
        QElapsedTimer clock;
        clock.start();
        const Packet key{.kind = Packet::Kind::key, .text = u"delete"_s};
        phone.client.sendPacket(key.encode());
        const std::optional<QByteArray> answer = phone.client.readPacket(15000);
        const qint64 waited = clock.elapsed();
        ::kill(compositor, SIGCONT);
        QVERIFY(answer);
        receipt = Packet::decode(*answer);
        QVERIFY(receipt);
        QCOMPARE(receipt->id, key.id);
        // Through the portal the key counts as sent once the portal has taken it, which it
        // does without the compositor; a Wayland protocol waits for the compositor itself.
        if (qEnvironmentVariable("QC_EXPECTED_ROAD") == u"remoteDesktop"_s)
            QVERIFY2(receipt->success, qPrintable(receipt->text));
        else
            QVERIFY2(receipt->success && receipt->text.contains(u"可能已按下"_s),
                     qPrintable(receipt->text));
        QVERIFY2(waited < 10000, qPrintable(QString::number(waited)));
        // The key that waited in the compositor's queue acts once it runs.
        QVERIFY(waitUntil([&] { return target.field(u"line"_s) == u"b"_s; }));
        receipt = phone.send(Packet{.kind = Packet::Kind::key, .text = u"right"_s});
        QVERIFY(receipt);
        QVERIFY2(receipt->success && receipt->text.startsWith(u"已向 "_s), qPrintable(receipt->text));
        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
    }

    // A phone that sends 60 KB texts as fast as it can while the target is frozen: every
    // text still gets its receipt in its turn (none waits longer than a delivery's bound), and
    // the receiver stops reading, so the phone's own unsent bytes pile up instead of the
    // receiver's memory (the figures are printed; docs/benchmarks.md has the 60-second run,
    // QC_FLOOD_SECONDS=60). Once the target runs again, the next text goes in.
    void aFloodAtAFrozenTargetIsHeldBack() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Target target;
        QVERIFY(target.start());
        Receiver receiver(home.path(), home.path() + u"/store"_s, !wayland(),
                          {u"--entry"_s, u"insert"_s}, false, session());
        Phone phone;
        QString problem;
        PairingWelcome welcome;
        QVERIFY2(receiver.pair(phone, &problem, {.requestAccess = true, .welcome = &welcome}),
                 qPrintable(problem));
        QVERIFY(target.focus("line"));
        const std::optional<Packet> first = phone.sendUntilAccepted(transcript(u"a"_s));
        QVERIFY2(first && first->success, qPrintable(said(first)));
        const qint64 pid = receiver.process().processId();
        QVERIFY(::kill(pid_t(target.processId()), SIGSTOP) == 0);
        const auto resume = qScopeGuard([&] { ::kill(pid_t(target.processId()), SIGCONT); });

        const int seconds = qEnvironmentVariableIntValue("QC_FLOOD_SECONDS") > 0
                                ? qEnvironmentVariableIntValue("QC_FLOOD_SECONDS")
                                : 12;
        const QString large(30000, u'é'); // 60,000 bytes of UTF-8
        const qint64 startKb = statusKb(pid, "VmRSS");
        qint64 peakKb = startKb;
        int sent = 0, receipts = 0;
        qint64 longestGapMs = 0;
        QElapsedTimer clock, sinceReceipt;
        clock.start();
        sinceReceipt.start();
        while (clock.elapsed() < seconds * 1000) {
            while (phone.client.bytesToWrite() < 8 * 1024 * 1024) {
                phone.client.sendPacket(transcript(large).encode());
                ++sent;
            }
            while (const std::optional<QByteArray> answer = phone.client.readPacket(20)) {
                QCOMPARE(Packet::decode(*answer).kind, Packet::Kind::receipt);
                ++receipts;
                longestGapMs = std::max(longestGapMs, sinceReceipt.restart());
            }
            peakKb = std::max(peakKb, statusKb(pid, "VmRSS"));
        }
        longestGapMs = std::max(longestGapMs, sinceReceipt.elapsed());
        qInfo("flood of %d s: %d texts of 60 KB written, %d receipts, longest wait %lld ms; "
              "receiver RSS %lld kB at start, peak %lld kB (+%lld kB), the received list "
              "holding %d texts (about %lld kB); the phone's unsent bytes %lld kB",
              seconds, sent, receipts, longestGapMs, startKb, peakKb, peakKb - startKb,
              receipts, qint64(receipts) * 60, phone.client.bytesToWrite() / 1024);
        QVERIFY(receipts > 0);
        QVERIFY2(longestGapMs < 6000, qPrintable(QString::number(longestGapMs)));
        // Held back: what the phone got written beyond the answered texts is what its own
        // buffer (8 MB), the sockets' buffers and the receiver's queue (64 texts) hold, a few
        // hundred texts, however long it pushes; a receiver that reads on takes thousands.
        QVERIFY2(sent - receipts < 1000, qPrintable(QString::number(sent)));
        QVERIFY(sent - receipts > 64);

        // The target runs again and the phone comes back: the next text goes in.
        ::kill(pid_t(target.processId()), SIGCONT);
        phone.client.resetConnection();
        Phone again;
        again.identity = phone.identity;
        again.token = welcome.token;
        QVERIFY(waitUntil(
            [&] { return again.returnWithToken(receiver.port(), &welcome); },
            20000, 200));
        const std::optional<Packet> next = again.sendUntilAccepted(transcript(u"b"_s), 30000);
        QVERIFY2(next && next->success, qPrintable(said(next)));
        QVERIFY2(receiver.quit(), qPrintable(receiver.whatItSaid()));
    }

private:
    QTemporaryDir m_home;
};

QTEST_GUILESS_MAIN(TestWaylandReceiver)
#include "tst_wayland_receiver_e2e.moc"
