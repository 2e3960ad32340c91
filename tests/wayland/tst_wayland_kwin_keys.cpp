// Keys and the paste chord on KWin, through its RemoteDesktop portal or its fake input:
// - on layouts whose first layout has no Latin letters (the layouts set for the session), the
//   keys go as the seat keymap's codes, so the paste's V and the six phone keys act in a GTK 3
//   field; where no layout has a V, the paste is refused, never claimed;
// - a modifier that the user holds does not join the phone's key.
// scripts/with-compositor kwin starts the session.
#include "DeliverNow.h"
#include "L10n.h"
#include "RemoteDesktopKeyEvents.h"
#include "Scheduler.h"
#include "TargetProcess.h"
#include "TextInjector.h"
#include "WaylandDesktop.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 15000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

class tst_WaylandKwinKeys final : public QObject {
    Q_OBJECT

private:
    WaylandDesktop m_desktop;
    QtScheduler m_scheduler;
    // No insertion: every text goes through the clipboard and the paste chord.
    TextInjector m_injector{m_desktop.workspace,  m_desktop.accessibility, m_desktop.secureInput,
                            m_desktop.keyEvents,  m_desktop.pasteboard,    m_scheduler};
    TextInjector m_inserter{m_desktop.workspace,  m_desktop.accessibility, m_desktop.secureInput,
                            m_desktop.keyEvents,  m_desktop.pasteboard,    m_scheduler};
    e2e::TargetProcess m_target;
    // The session's layouts include one with Latin letters (a second one, as is usual).
    const bool m_latin = qEnvironmentVariable("XKB_DEFAULT_LAYOUT").contains(u"us"_s);

    // Waits until the desktop sees the field of the target focused.
    bool focused() {
        return waitUntil([this] {
            bool refreshed = false;
            m_desktop.workspace.refresh([&refreshed] { refreshed = true; });
            waitUntil([&refreshed] { return refreshed; }, 3000);
            const std::optional<RunningApplication> front =
                m_desktop.workspace.frontmostApplication();
            if (!front || front->processId != m_target.processId())
                return false;
            const std::optional<FocusedElement> element =
                focusedNow(m_desktop.accessibility, m_target.processId());
            return element && element->selectedTextSettable;
        });
    }

    // The text is pasted (inserted where no layout has a V), and the field shows what it
    // should afterwards.
    bool enter(const QString &text, const QString &expected) {
        const DeliveryOutcome outcome = enterNow(m_latin ? m_injector : m_inserter, text);
        if (!outcome.success) {
            qWarning().noquote() << "paste of" << text << "refused:" << outcome.message;
            return false;
        }
        if (!waitUntil([&] { return m_target.field(u"multi"_s) == expected; })) {
            qWarning().noquote() << "after pasting" << text << "the field holds"
                                 << m_target.field(u"multi"_s) << "instead of" << expected;
            return false;
        }
        return true;
    }

    bool key(RemoteKey::Value value, const char *name) {
        const DeliveryOutcome outcome = sendKeyNow(m_injector, RemoteKey(value));
        if (!outcome.success)
            qWarning().noquote() << "key" << name << "refused:" << outcome.message;
        return outcome.success;
    }
    // A key, then the caret where it should be: an insertion reaches the field on the
    // accessibility bus, which may overtake a key that the field has not read yet.
    bool key(RemoteKey::Value value, const char *name, int caret) {
        if (!key(value, name))
            return false;
        const QByteArray expected = "caret " + QByteArray::number(caret);
        QByteArray seen;
        const bool moved = waitUntil([&] {
            seen = m_target.answer("caret multi", "caret ");
            return seen == expected;
        });
        if (!moved)
            qWarning().noquote() << "after" << name << "the field's" << seen << "instead of"
                                 << expected;
        return moved;
    }

    // The user's own keyboard, holding or letting go of Control: a session of the portal of
    // its own, on which KWin's keys join the same keyboard state.
    static bool holdControl(RemoteDesktopKeyEvents &user, bool down) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            u"org.freedesktop.portal.Desktop"_s, u"/org/freedesktop/portal/desktop"_s,
            u"org.freedesktop.portal.RemoteDesktop"_s, u"NotifyKeyboardKeycode"_s);
        call << QVariant::fromValue(QDBusObjectPath(user.sessionPath())) << QVariantMap()
             << 29 /* KEY_LEFTCTRL */ << uint(down ? 1 : 0);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning().noquote() << "the user's Control" << (down ? "down" : "up")
                                 << "failed:" << reply.errorMessage();
        return reply.type() == QDBusMessage::ReplyMessage;
    }

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariable("QC_COMPOSITOR") != u"kwin"_s)
            QSKIP("needs scripts/with-compositor kwin");
        QVERIFY2(!qEnvironmentVariable("XKB_DEFAULT_LAYOUT").startsWith(u"us"_s),
                 "the session's first layout must lack Latin letters");
        QVERIFY2(m_desktop.accessibility.isProcessTrusted(),
                 "no accessibility bus with accessibility enabled");
        QTRY_VERIFY_WITH_TIMEOUT(m_desktop.keyEvents.road() != WaylandKeyRoad::Road::choosing,
                                 20000);
        QCOMPARE(m_desktop.keyEvents.road(),
                 qEnvironmentVariable("QC_EXPECTED_ROAD") == u"kwinFakeInput"_s
                     ? WaylandKeyRoad::Road::kwinFakeInput
                     : WaylandKeyRoad::Road::remoteDesktop);
        m_inserter.useInsertion(&m_desktop.editableText);
        QVERIFY2(m_target.start(u"/usr/bin/python3"_s, {QStringLiteral(QC_GTK_FIELDS), u"3"_s}),
                 "the GTK 3 target did not start");
    }

    // No layout has a V: the paste chord cannot be pressed, and the receipt says so.
    void pasteWithoutAVIsRefused() {
        if (m_latin)
            QSKIP("a layout of this session has a V");
        QVERIFY(m_target.command("set line ", "set"));
        QVERIFY(m_target.focus("line"));
        QVERIFY2(focused(), "the line field was not seen focused");
        const DeliveryOutcome outcome = enterNow(m_injector, u"中文"_s);
        QVERIFY2(!outcome.success, qPrintable(outcome.message));
        QCOMPARE(outcome.message, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s));
        QTest::qWait(500);
        QCOMPARE(m_target.field(u"line"_s), QString());
    }

    // Each key acts where the text went: Up, Down, Left, Right move the caret, BackSpace and
    // Return change the text, and each paste lands at the caret they left.
    void pasteAndKeysAct() {
        QVERIFY(m_target.command("set multi ", "set"));
        QVERIFY(m_target.focus("multi"));
        QVERIFY2(focused(), "the multi-line field was not seen focused");
        QVERIFY(enter(u"ab\ncd"_s, u"ab\ncd"_s));
        QVERIFY(key(RemoteKey::up, "Up", 2));
        QVERIFY(enter(u"X"_s, u"abX\ncd"_s));
        QVERIFY(key(RemoteKey::down, "Down", 6));
        QVERIFY(key(RemoteKey::left, "Left", 5));
        QVERIFY(key(RemoteKey::delete_, "BackSpace", 4));
        QCOMPARE(m_target.field(u"multi"_s), u"abX\nd"_s);
        QVERIFY(key(RemoteKey::enter, "Return", 5));
        QCOMPARE(m_target.field(u"multi"_s), u"abX\n\nd"_s);
        QVERIFY(key(RemoteKey::right, "Right", 6));
        QVERIFY(enter(u"é中文"_s, u"abX\n\ndé中文"_s));
    }

    // Control held on the user's keyboard would make BackSpace delete a word.
    void heldModifierDoesNotJoinTheKey() {
        QVERIFY(m_target.command("set multi ", "set"));
        QVERIFY(m_target.focus("multi"));
        QVERIFY2(focused(), "the multi-line field was not seen focused");
        QVERIFY(enter(u"hello world"_s, u"hello world"_s));

        RemoteDesktopKeyEvents user(QDBusConnection::sessionBus(),
                                    RemoteDesktopKeyEvents::Route::portal);
        user.isPostingPermitted();
        QTRY_VERIFY2_WITH_TIMEOUT(user.status() == RemoteDesktopKeyEvents::Status::open,
                                  "the user's portal session did not open", 20000);
        QVERIFY(holdControl(user, true));
        const auto letGo = qScopeGuard([&user] { holdControl(user, false); });

        QVERIFY(key(RemoteKey::delete_, "BackSpace"));
        QVERIFY2(waitUntil([this] { return m_target.field(u"multi"_s) != u"hello world"_s; }),
                 "BackSpace did not reach the field");
        QCOMPARE(m_target.field(u"multi"_s), u"hello worl"_s);
        // Released for the key, and not pressed again: the next key is plain too.
        QVERIFY(key(RemoteKey::left, "Left", 9));
    }
};

QTEST_MAIN(tst_WaylandKwinKeys)
#include "tst_wayland_kwin_keys.moc"
