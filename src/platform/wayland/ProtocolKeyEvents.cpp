/*
 * Enters key presses into a Wayland desktop through one of two protocols, KWin's fake input or the
 * virtual keyboard. The constructor runs setUp, which binds the protocol's objects and sets
 * m_ready only when they can be used. prepareKeyPress works out the complete list of strokes
 * without sending anything; the object it returns hands that list back to post, which sends it and
 * reports the outcome after a round trip. Weak copies of m_alive tell prepared presses and late
 * replies whether their owner still exists.
 */
#include "ProtocolKeyEvents.h"

#include "L10n.h"
#include "WaylandClient.h"

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr quint32 seatVersion = 5;
constexpr quint32 fakeInputVersion = 4;
constexpr quint32 keymapFormatXkbV1 = 1;

// A file of the keymap's text for the compositor to map; -1 when none can be made.
int keymapFile(const QByteArray &text) {
    // The file has no path and disappears by itself once the last descriptor and mapping are gone.
    const int fd = ::memfd_create("quillcast-keymap", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // With its terminating NUL, as compositors hand keymaps to clients.
    const QByteArray bytes = text + '\0';
    qsizetype written = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += n;
    }
    return fd;
}

// Time since the first call, which itself gives about 0. Wayland key times have no fixed origin,
// so only differences matter; the value wraps after about 49 days.
quint32 milliseconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return quint32(clock.elapsed());
}

} // namespace

// A press whose strokes were fixed when it was prepared. It holds its owner by plain reference, so
// m_alive must be checked before m_owner is touched.
class ProtocolKeyPress final : public PreparedKeyPress {
public:
    ProtocolKeyPress(ProtocolKeyEvents &owner, std::weak_ptr<char> alive,
                     QList<ProtocolKeyEvents::Stroke> strokes)
        : m_owner(owner)
        , m_alive(std::move(alive))
        , m_strokes(std::move(strokes)) {}

    using PreparedKeyPress::post;
    // With the owner gone nothing is sent and done is not called.
    void post(PostedHandler done) override {
        if (!m_alive.expired())
            m_owner.post(m_strokes, std::move(done));
    }

private:
    ProtocolKeyEvents &m_owner;
    std::weak_ptr<char> m_alive;
    QList<ProtocolKeyEvents::Stroke> m_strokes;
};

ProtocolKeyEvents::ProtocolKeyEvents(std::unique_ptr<WaylandClient> client, Protocol protocol,
                                     QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_protocol(protocol) {
    setUp();
}

// The objects belong to the client's connection, so they go while m_client still exists. Destroy
// requests are merely buffered, hence the flush at the end.
ProtocolKeyEvents::~ProtocolKeyEvents() {
    if (m_virtualKeyboard)
        zwp_virtual_keyboard_v1_destroy(m_virtualKeyboard);
    if (m_fakeInput)
        org_kde_kwin_fake_input_destroy(m_fakeInput);
    m_seatKeyboard.reset();
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_client)
        m_client->flush();
}

// Each early return leaves m_ready false, and post and refusalReason take it from there.
void ProtocolKeyEvents::setUp() {
    if (!m_client)
        return;
    m_seat = static_cast<wl_seat *>(m_client->bind(&wl_seat_interface, seatVersion));
    if (m_protocol == Protocol::kwinFakeInput) {
        m_fakeInput = static_cast<org_kde_kwin_fake_input *>(
            m_client->bind(&org_kde_kwin_fake_input_interface, fakeInputVersion));
        // The request for keyboard keys came with version 4 of the protocol; an older compositor
        // cannot be used.
        if (!m_fakeInput || m_client->boundVersion(org_kde_kwin_fake_input_interface.name,
                                                   fakeInputVersion) < 4)
            return;
        // KWin takes events only from a client that said who it is and why.
        org_kde_kwin_fake_input_authenticate(
            m_fakeInput, QCoreApplication::applicationName().toUtf8().constData(),
            "Enters the keys pressed on the phone in the focused field");
        // Fake input goes through the user's own layout, so codes have to be looked up in the
        // seat's keymap.
        m_seatKeyboard = std::make_unique<SeatKeyboard>(*m_client);
        m_ready = true;
    } else {
        auto *manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            m_client->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!manager || !m_seat)
            return;
        m_virtualKeyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, m_seat);
        // The keyboard already made lives on without its manager.
        zwp_virtual_keyboard_manager_v1_destroy(manager);
        const QByteArray keymap = WaylandKeymap::ownKeymap();
        const int fd = keymapFile(keymap);
        if (fd < 0)
            return;
        // The keymap must come before the first key, or the compositor raises a protocol error.
        // The size counts the NUL that keymapFile wrote: 100 bytes of text are announced as 101.
        // libwayland duplicates the descriptor when it queues the request, so ours can be closed
        // right after.
        zwp_virtual_keyboard_v1_keymap(m_virtualKeyboard, keymapFormatXkbV1, fd,
                                       uint32_t(keymap.size() + 1));
        ::close(fd);
        m_ready = true;
    }
    m_client->flush();
}

bool ProtocolKeyEvents::isPostingPermitted() {
    // m_ready is settled at set-up, but the connection can break at any later time, so it is asked
    // again for each post.
    return m_ready && m_client && !m_client->isBroken();
}

QString ProtocolKeyEvents::refusalReason() const {
    if (m_ready && m_client && !m_client->isBroken())
        return {};
    // A broken connection is told apart first, because its message asks for a restart while the
    // other one asks to try again later.
    if (m_client && m_client->isBroken())
        return L10n::text(u"与桌面合成器的连接已断开，无法发送按键；请重新启动接收器"_s);
    return L10n::text(u"无法与桌面合成器建立按键会话，请稍后重试"_s);
}

quint32 ProtocolKeyEvents::codeFor(quint32 keysym) const {
    // A key that none of the user's layouts has would give another keysym: no code.
    if (m_seatKeyboard && m_seatKeyboard->hasKeymap())
        return m_seatKeyboard->codeFor(keysym);
    // Used with the virtual keyboard, which has no SeatKeyboard, and with fake input while the
    // seat has given no keymap.
    return WaylandKeymap::standardCode(keysym);
}

QList<quint32> ProtocolKeyEvents::modifierCodes() const {
    QList<quint32> codes;
    for (quint32 keysym : WaylandKeymap::releasedModifiers) {
        const quint32 code = codeFor(keysym);
        // Two modifier keysyms may sit on one key, which needs a single release; 0 means that the
        // layout lacks the keysym.
        if (code != 0 && !codes.contains(code))
            codes << code;
    }
    return codes;
}

// Returns null when the key or a needed modifier has no code. For controlShift the strokes are
// control down, shift down, key down, key up, shift up, control up, with the masks control,
// control+shift, the same twice more, control, 0. For KWin, releases of the modifier keys come
// before these.
std::unique_ptr<PreparedKeyPress> ProtocolKeyEvents::prepareKeyPress(quint32 keysym,
                                                                     KeyModifiers modifiers) {
    const quint32 code = codeFor(keysym);
    if (code == 0)
        return nullptr;
    struct Held {
        quint32 code;
        quint32 mask;
    };
    QList<Held> held;
    if (modifiers != KeyModifiers::none)
        held << Held{codeFor(WaylandKeymap::controlL), WaylandKeymap::controlMask};
    if (modifiers == KeyModifiers::controlShift)
        held << Held{codeFor(WaylandKeymap::shiftL), WaylandKeymap::shiftMask};
    QList<Stroke> strokes;
    // KWin's fake input joins the user's keyboard: a modifier that the user holds would join
    // the press, and which are down is not told to a client without the focus.
    if (m_protocol == Protocol::kwinFakeInput)
        for (quint32 code : modifierCodes())
            strokes << Stroke{code, false, 0};
    quint32 mask = 0;
    for (const Held &modifier : std::as_const(held)) {
        // Without its modifier the press would mean something else, so there is no press at all.
        // Nothing has been sent yet.
        if (modifier.code == 0)
            return nullptr;
        mask |= modifier.mask;
        strokes << Stroke{modifier.code, true, mask};
    }
    strokes << Stroke{code, true, mask} << Stroke{code, false, mask};
    // Released in reverse order, each one taking its own bit out of the mask, which ends at 0.
    for (auto it = held.crbegin(); it != held.crend(); ++it) {
        mask &= ~it->mask;
        strokes << Stroke{it->code, false, mask};
    }
    return std::make_unique<ProtocolKeyPress>(*this, m_alive, std::move(strokes));
}

void ProtocolKeyEvents::post(const QList<Stroke> &strokes, PostedHandler done) {
    if (!isPostingPermitted()) {
        if (done)
            QMetaObject::invokeMethod(
                this, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
        return;
    }
    // Starts at 0, where each prepared press also ends. In the controlShift example the modifiers
    // are sent four times, after strokes 1, 2, 5 and 6, as the key itself leaves the mask alone.
    quint32 mask = 0;
    for (const Stroke &stroke : strokes) {
        const uint32_t state = stroke.down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                           : WL_KEYBOARD_KEY_STATE_RELEASED;
        if (m_fakeInput) {
            org_kde_kwin_fake_input_keyboard_key(m_fakeInput, stroke.code, state);
        } else {
            zwp_virtual_keyboard_v1_key(m_virtualKeyboard, milliseconds(), stroke.code, state);
            // The compositor does not work the modifiers out from the keys of a virtual
            // keyboard: they are told.
            if (stroke.modifiersAfter != mask) {
                mask = stroke.modifiersAfter;
                zwp_virtual_keyboard_v1_modifiers(m_virtualKeyboard, mask, 0, 0, 0);
            }
        }
    }
    // The compositor handles requests in order, so its reply comes after the strokes above. The
    // reply may arrive when this object is gone; the weak pointer then keeps done from being
    // called.
    m_client->roundTrip(
        [alive = std::weak_ptr<char>(m_alive), done = std::move(done)](bool handled) {
            if (done && !alive.expired())
                done(handled);
        },
        confirmTimeoutMs);
}
