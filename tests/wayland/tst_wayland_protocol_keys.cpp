// Keys through a Wayland protocol (sway's virtual keyboard, KWin's fake input) in a headless
// session of scripts/with-compositor: a press counts as posted only once the compositor has
// answered the round trip after it; a compositor that does not answer, or a connection that
// broke, gives a bounded "not posted" and the reason, and never stalls the event loop.
#include "ProtocolKeyEvents.h"
#include "WaylandClient.h"
#include "WaylandKeyRoad.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <wayland-client.h>

#include <signal.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace {

ProtocolKeyEvents::Protocol sessionProtocol(const WaylandClient &client) {
    return client.offers("org_kde_kwin_fake_input")
               ? ProtocolKeyEvents::Protocol::kwinFakeInput
               : ProtocolKeyEvents::Protocol::virtualKeyboard;
}

// The process at the other end of the connection: the compositor.
pid_t compositorPid(WaylandClient &client) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(wl_display_get_fd(client.display()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return 0;
    return peer.pid;
}

// Shift_L down and up: reaches the focused client, types nothing.
const QList<ProtocolKeyEvents::Stroke> harmless{{42, true, 1}, {42, false, 0}};

struct Outcome {
    bool heard = false;
    bool posted = false;
};

} // namespace

class TestWaylandProtocolKeys final : public QObject {
    Q_OBJECT

    std::unique_ptr<ProtocolKeyEvents> keys(pid_t *compositor = nullptr, int *fd = nullptr) {
        std::unique_ptr<WaylandClient> client = WaylandClient::open();
        if (!client)
            return nullptr;
        bool known = false;
        client->roundTrip([&known](bool answered) { known = answered; },
                          WaylandKeyRoad::choiceTimeoutMs);
        if (!QTest::qWaitFor([&known] { return known; }, WaylandKeyRoad::choiceTimeoutMs))
            return nullptr;
        if (compositor)
            *compositor = compositorPid(*client);
        if (fd)
            *fd = wl_display_get_fd(client->display());
        const ProtocolKeyEvents::Protocol protocol = sessionProtocol(*client);
        return std::make_unique<ProtocolKeyEvents>(std::move(client), protocol);
    }

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("QC_COMPOSITOR"))
            QSKIP("run under scripts/with-compositor");
        WaylandKeyRoad road;
        QTRY_VERIFY_WITH_TIMEOUT(road.road() != WaylandKeyRoad::Road::choosing,
                                 WaylandKeyRoad::choiceTimeoutMs + 1000);
        if (road.road() == WaylandKeyRoad::Road::remoteDesktop)
            QSKIP("the compositor offers this client no key protocol");
    }

    // Posted once the compositor answered; never at once, so that nothing is claimed before.
    void postedAfterTheRoundTrip() {
        const std::unique_ptr<ProtocolKeyEvents> events = keys();
        QVERIFY(events);
        QVERIFY(events->isPostingPermitted());
        QVERIFY(events->refusalReason().isEmpty());
        for (int i = 0; i < 3; ++i) {
            Outcome outcome;
            events->post(harmless, [&outcome](bool posted) {
                outcome = {true, posted};
            });
            QVERIFY(!outcome.heard);
            QTRY_VERIFY_WITH_TIMEOUT(outcome.heard, ProtocolKeyEvents::confirmTimeoutMs * 2);
            QVERIFY(outcome.posted);
        }
        // A key that neither our keymap nor the seat's has gives no press.
        QVERIFY(!events->prepareKeyPress(0x0101f600, KeyModifiers::none)); // U+1F600: on no layout
        QVERIFY(events->prepareKeyPress(KeySym::returnKey, KeyModifiers::controlShift));
    }

    // A press asked for before the compositor has listed its globals goes out on the road
    // chosen, and says so once the compositor took it.
    void aPressBeforeTheChoice() {
        WaylandKeyRoad road;
        QCOMPARE(road.road(), WaylandKeyRoad::Road::choosing);
        QVERIFY(road.isPostingPermitted());
        const std::unique_ptr<PreparedKeyPress> press =
            road.prepareKeyPress(KeySym::right, KeyModifiers::none);
        QVERIFY(press);
        Outcome outcome;
        press->post([&outcome](bool posted) { outcome = {true, posted}; });
        QVERIFY(!outcome.heard);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.heard, WaylandKeyRoad::choiceTimeoutMs +
                                                    ProtocolKeyEvents::confirmTimeoutMs);
        QVERIFY(outcome.posted);
        QVERIFY(road.road() == WaylandKeyRoad::Road::kwinFakeInput ||
                road.road() == WaylandKeyRoad::Road::virtualKeyboard);
    }

    // A compositor that stops answering (stopped here) leaves the press unanswered no longer
    // than the bound, while the event loop goes on; once it runs again, presses are posted
    // again.
    void aCompositorThatDoesNotAnswer() {
        pid_t compositor = 0;
        const std::unique_ptr<ProtocolKeyEvents> events = keys(&compositor);
        QVERIFY(events);
        QVERIFY(compositor > 0);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(50);

        QVERIFY(::kill(compositor, SIGSTOP) == 0);
        Outcome outcome;
        QElapsedTimer clock;
        clock.start();
        events->post(harmless, [&outcome](bool posted) { outcome = {true, posted}; });
        const bool heard = QTest::qWaitFor([&] { return outcome.heard; },
                                           ProtocolKeyEvents::confirmTimeoutMs * 3);
        const qint64 waited = clock.elapsed();
        ::kill(compositor, SIGCONT);
        QVERIFY(heard);
        QVERIFY(!outcome.posted);
        QVERIFY2(waited >= ProtocolKeyEvents::confirmTimeoutMs - 100, qPrintable(QString::number(waited)));
        QVERIFY2(ticks >= ProtocolKeyEvents::confirmTimeoutMs / 100,
                 qPrintable(QString::number(ticks)));

        Outcome again;
        events->post(harmless, [&again](bool posted) { again = {true, posted}; });
        QTRY_VERIFY_WITH_TIMEOUT(again.heard, ProtocolKeyEvents::confirmTimeoutMs * 2);
        QVERIFY(again.posted);
    }

    // The connection breaks (cut here): the press waiting and every later one are not posted,
    // and the status says why.
    void aBrokenConnectionRefuses() {
        int fd = -1;
        const std::unique_ptr<ProtocolKeyEvents> events = keys(nullptr, &fd);
        QVERIFY(events);
        QVERIFY(::shutdown(fd, SHUT_RDWR) == 0);
        Outcome outcome;
        events->post(harmless, [&outcome](bool posted) { outcome = {true, posted}; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.heard, ProtocolKeyEvents::confirmTimeoutMs * 2);
        QVERIFY(!outcome.posted);
        QTRY_VERIFY_WITH_TIMEOUT(!events->isPostingPermitted(), ProtocolKeyEvents::confirmTimeoutMs);
        QCOMPARE(events->refusalReason(),
                 u"与桌面合成器的连接已断开，无法发送按键；请重新启动接收器"_s);
        Outcome later;
        events->post(harmless, [&later](bool posted) { later = {true, posted}; });
        QVERIFY(!later.heard);
        QTRY_VERIFY(later.heard);
        QVERIFY(!later.posted);
    }
};

QTEST_GUILESS_MAIN(TestWaylandProtocolKeys)
#include "tst_wayland_protocol_keys.moc"
