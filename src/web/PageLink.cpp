/*
 * Takes WebSockets from the page server through a handshake and then passes their packets to the
 * input handler, one at a time for each connection. A socket starts in opened(), sends a request
 * and a proof through handshakeMessage(), becomes ready in paired() or returned(), and from then
 * on feeds traffic() and deliverNext(). Ready sessions compete for one place, m_connected, which
 * is agreed with the peer link. Sessions are owned by m_sessions and freed in close() or ended(),
 * so code that runs after a call that may close one finds it again by socket or serial.
 */
#include "PageLink.h"

#include "BrowserName.h"
#include "FrameProtector.h"
#include "L10n.h"
#include "PageCrypto.h"
#include "PageProtocol.h"
#include "PageReady.h"
#include "PairingVault.h"
#include "ReceiverHandshake.h"

#include <QPointer>
#include <QTimer>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace {

using Close = PageProtocol::Close;

// Four digits, uniformly: rejection sampling of 32-bit values.
QString drawCode() {
    // The limit is 4294967295 - 7295 = 4294960000, a multiple of 10000, so each code has equally
    // many values below it. A draw of 1234560042 gives 42 and so "0042"; one of 4294960000 or more
    // is drawn again.
    constexpr quint32 range = 10000;
    constexpr quint32 limit = 0xFFFFFFFFu - 0xFFFFFFFFu % range;
    for (int draw = 0; draw < 64; ++draw) {
        const QByteArray bytes = PageCrypto::randomBytes(4);
        if (bytes.size() != 4)
            return {};
        const quint32 value = quint32(uchar(bytes[0])) | quint32(uchar(bytes[1])) << 8 |
                              quint32(uchar(bytes[2])) << 16 | quint32(uchar(bytes[3])) << 24;
        if (value < limit)
            return QString::number(value % range).rightJustified(4, u'0');
    }
    return {};
}

// The computer's name as the hello carries it: at most 255 bytes of whole characters.
QByteArray helloName(const QString &name) {
    // Chops from the end until the UTF-8 form fits, taking both halves of a surrogate pair
    // together. With a limit of 255, a name of 100 three-byte characters ends up as 85.
    QString cut = name;
    while (cut.toUtf8().size() > PageProtocol::maximumNameLength)
        cut.chop(cut.size() >= 2 && cut.at(cut.size() - 1).isLowSurrogate() ? 2 : 1);
    return cut.toUtf8();
}

// A receipt's plaintext, its type byte written into the room the encoding leaves in front
// (no second buffer on the way to the frame).
QByteArray receiptPlaintext(const Packet &receipt) {
    QByteArray plaintext = receipt.encode(1);
    plaintext[0] = char(PageProtocol::Plaintext::packet);
    return plaintext;
}

// Version 1.4 with build 52 reads "1.4 (52)".
QString versionLine() {
    const QString version = AppVersion::shortVersion();
    const QString build = AppVersion::buildNumber();
    return build.isEmpty() ? version : version + u" ("_s + build + u')';
}

} // namespace

// One WebSocket's state. It goes from first (hello sent) to answered (our answer sent, the page's
// proof awaited) to ready (protected traffic), and never back.
struct PageLink::Session {
    enum class State { first, answered, ready };

    // Given out once and counting up, so a late callback cannot mistake a new session for a freed
    // one, as it could with a pointer.
    quint64 serial = 0;
    QWebSocket *socket = nullptr; // the server's
    QByteArray userAgent;
    std::unique_ptr<ReceiverHandshake> handshake;
    State state = State::first;
    ReceiverHandshake::Request request = ReceiverHandshake::Request::pair;
    // The value of m_secretsSerial when the pairing was answered; paired() refuses the session if
    // it has moved on since.
    quint64 secretsSerial = 0;
    // Null until a known page asks to return or a new pairing has been stored.
    QUuid device;
    QString deviceName;
    // Usable only once the handshake has finished and handed over its protector.
    FrameProtector protector;
    QTimer *firstTimer = nullptr;
    QTimer *handshakeTimer = nullptr;
    QList<Packet> queue;
    // The input handler has a packet whose outcome is still to come.
    bool delivering = false;
    // The loop of deliverNext() is running further up the stack for this session.
    bool pumping = false;
};

PageLink::PageLink(PeerLink &link, PeerLink::InputHandler input, Options options, QObject *parent)
    : QObject(parent)
    , m_link(link)
    , m_input(std::move(input))
    , m_options(options)
    , m_server(options.limits) {
    m_server.onWebSocket = [this](QWebSocket *socket) { opened(socket); };
    if (m_options.certificate) {
        m_server.setCertificate(m_options.certificate->certificate(), m_options.certificate->key());
        if (m_options.renewCertificate) {
            // Created only when there is both a certificate and a way to replace it; start() sets
            // it running.
            m_certificateCheck = new QTimer(this);
            m_certificateCheck->callOnTimeout(this, &PageLink::renewCertificate);
        }
    }
    m_linkSecret = PageCrypto::randomBytes(PageProtocol::linkSecretLength);
    m_pageCode = pageCodeUnlike(m_link.pairingCode());
    connect(&m_link, &PeerLink::pairingCodeRefreshed, this, &PageLink::refreshSecrets);
    connect(&m_link, &PeerLink::deviceForgotten, this, &PageLink::forgotten);
    // The page's code never equals the TLS code, whatever either becomes.
    connect(&m_link, &PeerLink::pairingCodeChanged, this, [this](const QString &code) {
        // An empty code on both sides is no clash, as an empty page code only means that none
        // could be drawn.
        if (!code.isEmpty() && code == m_pageCode) {
            m_pageCode = pageCodeUnlike(code);
            Q_EMIT secretsChanged();
        }
    });
}

PageLink::~PageLink() {
    // No session may be opened while the existing ones are being taken down.
    m_server.onWebSocket = nullptr;
    for (const std::unique_ptr<Session> &session : m_sessions) {
        if (session->socket) {
            // Disconnected first, so that closing the socket cannot call ended(), which would
            // erase from the list being walked.
            session->socket->disconnect(this);
            session->socket->close(
                QWebSocketProtocol::CloseCodeGoingAway,
                QString::fromLatin1(PageProtocol::closeReason(Close::goingAway)));
        }
    }
    // The link still counts this phone as connected and has to be told before the session that
    // holds its id is destroyed.
    if (m_connected)
        m_link.disconnectedElsewhere(m_connected->device, L10n::text(u"连接已关闭"_s));
    m_connected = nullptr;
    m_sessions.clear();
}

bool PageLink::start(QString *error) {
    if (!m_server.listen(m_options.port, error))
        return false;
    // Reached only when the port was obtained, so a failed start leaves no timer running.
    if (m_certificateCheck)
        m_certificateCheck->start(m_options.certificateCheckMs);
    Q_EMIT addressChanged(address());
    return true;
}

void PageLink::setHost(const QString &host, bool isName) {
    m_host = host;
    m_hostIsName = isName;
    // Only a name goes on the list; for a numeric host the list is emptied, which also drops the
    // name set before.
    m_server.setAllowedNames(isName ? QStringList{host} : QStringList{});
    Q_EMIT addressChanged(address());
}

QString PageLink::address() const {
    if (!m_server.isListening() || m_host.isEmpty())
        return {};
    // An IPv6 address has colons of its own, so it needs brackets to keep the port apart.
    const bool ipv6 = !m_hostIsName && m_host.contains(u':');
    return (m_server.isSecure() ? u"https://"_s : u"http://"_s) + (ipv6 ? u'[' + m_host + u']' : m_host) + u':' +
           QString::number(m_server.port()) + u'/';
}

QString PageLink::fingerprint() const {
    return m_options.certificate ? m_options.certificate->fingerprint() : QString();
}

bool PageLink::renewCertificate() {
    if (!m_options.certificate || !m_options.renewCertificate)
        return false;
    const QDateTime now = m_options.clock();
    if (!m_options.certificate->needsRenewal(now))
        return false;
    // The store unreadable now: the old one serves on until a later check gets a new one.
    std::optional<PageCertificate> renewed = m_options.renewCertificate(now);
    // A replacement that is itself near its end is turned down; otherwise every check would swap
    // certificates and announce a new fingerprint.
    if (!renewed || renewed->needsRenewal(now))
        return false;
    // Stored before the signal is sent, because fingerprint() reads it from the options.
    m_options.certificate = std::move(renewed);
    m_server.setCertificate(m_options.certificate->certificate(), m_options.certificate->key());
    Q_EMIT fingerprintChanged(fingerprint());
    return true;
}

QString PageLink::pairingAddress() const {
    const QString page = address();
    if (page.isEmpty() || m_linkSecret.isEmpty())
        return {};
    // The URL-safe alphabet without padding needs no escaping: 32 bytes would become 43
    // characters. Browsers do not send the fragment with their requests, so the secret stays out
    // of them.
    return page + u"#pair="_s +
           QString::fromLatin1(m_linkSecret.toBase64(QByteArray::Base64UrlEncoding |
                                                     QByteArray::OmitTrailingEquals));
}

QString PageLink::pageCodeUnlike(const QString &tlsCode) {
    // Redraws while the two codes are equal. If no random bytes can be had, or the codes still
    // match after 64 more draws, the result is empty rather than a code shared with TLS.
    QString code = drawCode();
    for (int draw = 0; draw < 64 && !code.isEmpty() && code == tlsCode; ++draw)
        code = drawCode();
    return code == tlsCode ? QString() : code;
}

void PageLink::refreshSecrets() {
    QByteArray old =
        std::exchange(m_linkSecret, PageCrypto::randomBytes(PageProtocol::linkSecretLength));
    PageCrypto::wipe(old);
    m_pageCode = pageCodeUnlike(m_link.pairingCode());
    // Outdates every pairing answered so far, which paired() checks once more when the proof
    // arrives.
    ++m_secretsSerial;
    // A pairing under way was answered with the old secret.
    std::vector<Session *> stale;
    // Collected first and closed afterwards, since close() erases from the list being walked.
    // Sessions still in first can stay: they have used no secret yet and will be answered with the
    // new one.
    for (const std::unique_ptr<Session> &session : m_sessions) {
        if (session->state == Session::State::answered &&
            session->request == ReceiverHandshake::Request::pair)
            stale.push_back(session.get());
    }
    for (Session *session : stale)
        close(session, Close::secretRefreshed);
    Q_EMIT secretsChanged();
}

// Answered sessions count too, as their proof is still outstanding.
int PageLink::handshakeCount() const {
    return int(std::count_if(m_sessions.cbegin(), m_sessions.cend(),
                             [](const auto &s) { return s->state != Session::State::ready; }));
}

bool PageLink::pageConnected() const {
    return m_connected != nullptr;
}

// The socket callbacks capture the socket and look up its session here, so one that fires after
// the session was removed finds nothing and does no harm.
PageLink::Session *PageLink::find(const QWebSocket *socket) {
    for (const std::unique_ptr<Session> &session : m_sessions) {
        if (session->socket == socket)
            return session.get();
    }
    return nullptr;
}

PageLink::Session *PageLink::findSerial(quint64 serial) {
    for (const std::unique_ptr<Session> &session : m_sessions) {
        if (session->serial == serial)
            return session.get();
    }
    return nullptr;
}

void PageLink::opened(QWebSocket *socket) {
    const PairingVault *vault = m_link.vault();
    // The handshake needs the vault's identity, so without a vault the socket is closed before any
    // session exists.
    if (!vault) {
        socket->close(QWebSocketProtocol::CloseCode(Close::internalError),
                      QString::fromLatin1(PageProtocol::closeReason(Close::internalError)));
        return;
    }
    // With the limit at 8, a ninth connection closes the first unready session in the list, which
    // is the oldest because new ones are added at the back. Ready sessions are passed over.
    if (handshakeCount() >= handshakeLimit) {
        // The oldest in its handshake makes way: a page that means it answers at once.
        for (const std::unique_ptr<Session> &session : m_sessions) {
            if (session->state != Session::State::ready) {
                close(session.get(), Close::timeout);
                // close() has erased the element this loop stands on, so the walk must end here.
                break;
            }
        }
    }

    auto session = std::make_unique<Session>();
    session->serial = ++m_sessionSerial;
    session->socket = socket;
    session->userAgent = socket->request().rawHeader("User-Agent");
    session->handshake = std::make_unique<ReceiverHandshake>(
        vault->records().identity, socket->request().rawHeader("Origin"), helloName(m_link.name()),
        m_link.pairingLocked());
    session->secretsSerial = m_secretsSerial;

    // The message handlers name this as context, which is what lets close() and the destructor cut
    // them all with disconnect(this).
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &m) {
        if (Session *s = find(socket))
            received(s, m);
    });
    // The protocol is binary throughout, so a text message ends the connection in any state.
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket] {
        if (Session *s = find(socket))
            close(s, Close::badMessage);
    });
    // Usually aboutToClose below has already removed the session, and this finds nothing; it is
    // needed when a connection drops without that signal.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (Session *s = find(socket))
            ended(s, L10n::text(u"对方已断开"_s));
    });
    // Closed by the page, or by the server (a page that leaves its messages unread): nothing
    // more is delivered for it.
    connect(socket, &QWebSocket::aboutToClose, this, [this, socket] {
        if (Session *s = find(socket)) {
            // Read from the socket here because ended() gets only a status text, and the user
            // should see whether this side cut the connection or the page left.
            const bool cutOff = quint16(socket->closeCode()) == Close::policyViolated;
            ended(s, cutOff ? L10n::text(u"连接已关闭"_s) : L10n::text(u"对方已断开"_s));
        }
    });
    // Both timers belong to the socket, not the session, and look the session up when they fire.
    session->firstTimer = new QTimer(socket);
    session->firstTimer->setSingleShot(true);
    session->firstTimer->callOnTimeout(this, [this, socket] {
        if (Session *s = find(socket))
            close(s, Close::timeout);
    });
    session->firstTimer->start(m_options.firstMessageMs);
    session->handshakeTimer = new QTimer(socket);
    session->handshakeTimer->setSingleShot(true);
    session->handshakeTimer->callOnTimeout(this, [this, socket] {
        if (Session *s = find(socket))
            close(s, Close::timeout);
    });
    // Started together with the first timer, so with the defaults the proof is due 20 seconds
    // after the upgrade, not 20 seconds after the first message.
    session->handshakeTimer->start(m_options.handshakeMs);

    const QByteArray hello = session->handshake->hello();
    // The session joins the list before the hello is sent, so that any signal raised by sending
    // can find it. The hello is taken out beforehand because the pointer is moved from here.
    m_sessions.push_back(std::move(session));
    socket->sendBinaryMessage(hello);
}

void PageLink::received(Session *session, const QByteArray &message) {
    if (session->state == Session::State::ready)
        traffic(*session, message);
    else
        handshakeMessage(*session, message);
}

// Handles the two messages a page sends before it is ready. The first says whether it wants to
// pair or to return and is answered at once; the second is its proof, which finish() checks. Any
// failure closes the session.
void PageLink::handshakeMessage(Session &session, const QByteArray &message) {
    ReceiverHandshake &handshake = *session.handshake;
    if (session.state == Session::State::first) {
        session.firstTimer->stop();
        const std::optional<ReceiverHandshake::Request> request = handshake.read(message);
        if (!request)
            return close(&session, handshake.failure());
        session.request = *request;
        if (*request == ReceiverHandshake::Request::pair) {
            // Asked again although the hello carried the lock's state, because guesses on other
            // connections may have locked pairing since.
            if (m_link.pairingLocked())
                return close(&session, Close::pairingLocked);
            const QByteArray secret = handshake.secretKind() == PageProtocol::SecretKind::link
                                          ? m_linkSecret
                                          : m_pageCode.toLatin1();
            const auto answer = handshake.answerPair(secret);
            if (!answer)
                return close(&session, handshake.failure());
            // The guess is counted before the page can learn anything of its worth.
            session.secretsSerial = m_secretsSerial;
            // Set before countGuess(): should that call lead to a refresh of the secrets,
            // refreshSecrets() must see this session as answered to close it.
            session.state = Session::State::answered;
            QPointer<QWebSocket> socket = session.socket;
            m_link.countGuess();
            // The session may have been freed during countGuess(), so from here on only the
            // guarded socket is used, not the reference.
            if (!socket || !find(socket))
                return;
            socket->sendBinaryMessage(answer->first);
            socket->sendBinaryMessage(answer->second);
            return;
        }
        const PairingVault *vault = m_link.vault();
        const QUuid device = handshake.device();
        const RememberedDevice *record = nullptr;
        if (vault) {
            for (const RememberedDevice &d : vault->records().devices) {
                // The kind must match as well, so a device remembered over another path cannot
                // return as a page.
                if (d.id == device && d.kind == RememberedDevice::Kind::page)
                    record = &d;
            }
        }
        if (!record)
            return close(&session, Close::unknownDevice);
        session.device = device;
        session.deviceName = record->name;
        // The token is the Base64 text that paired() stored; the decoded key is wiped as soon as
        // the proof is made.
        QByteArray key = QByteArray::fromBase64(record->token.toLatin1());
        const QByteArray proof = handshake.answerAuth(key);
        PageCrypto::wipe(key);
        session.state = Session::State::answered;
        session.socket->sendBinaryMessage(proof);
        return;
    }

    // The proof is checked before the protector is taken, so no packet is opened for a page that
    // has not shown it knows the secret.
    if (!handshake.finish(message))
        return close(&session, handshake.failure());
    session.protector = handshake.takeProtector();
    session.handshakeTimer->stop();
    if (session.request == ReceiverHandshake::Request::pair)
        paired(session);
    else
        returned(session);
}

void PageLink::paired(Session &session) {
    // The proof may fit a secret that has been replaced in the meantime; such a pairing does not
    // count.
    if (session.secretsSerial != m_secretsSerial)
        return close(&session, Close::secretRefreshed);
    // Must come before refreshSecrets() below, which closes every pairing still marked as answered
    // and would close this one too.
    session.state = Session::State::ready;
    // Takes back the guess counted in handshakeMessage(), since this one was right.
    m_link.returnGuess();

    const QUuid device = QUuid::createUuid();
    QByteArray key = PageCrypto::randomBytes(PageProtocol::keyLength);
    const QString name = browserName(session.userAgent);
    const quint64 serial = session.serial;
    // The device is stored before the page gets its key, so a page never holds a key that the
    // vault failed to keep.
    try {
        m_link.rememberDevice(RememberedDevice{device, name, QString::fromLatin1(key.toBase64()),
                                               RememberedDevice::Kind::page});
    } catch (const UserFacingError &) {
        PageCrypto::wipe(key);
        if (Session *s = findSerial(serial))
            close(s, Close::internalError);
        return;
    }
    session.device = device;
    session.deviceName = name;
    // A secret pairs one page: after a success both the link secret and the page code are
    // replaced.
    refreshSecrets();

    const PairingVault *vault = m_link.vault();
    // The only message that carries the key to the page, sealed by the session's protector; the
    // local copies are wiped once it has been sent.
    PageReady ready{vault->records().identity, m_link.name(), versionLine(), device, name, key};
    PageCrypto::wipe(key);
    QByteArray plaintext = ready.plaintext();
    sendPlaintext(session, plaintext);
    PageCrypto::wipe(plaintext);
    PageCrypto::wipe(ready.key);

    // Paired, but the place is taken: the page keeps its key and comes back later.
    if ((m_connected && m_connected->device != device) || !m_link.connectElsewhere(device, name))
        return close(&session, Close::otherPhoneConnected);
    if (m_connected && m_connected != &session)
        close(m_connected, Close::replaced);
    m_connected = &session;
}

void PageLink::returned(Session &session) {
    // A known page comes back. It is turned away while another device holds the place, whether
    // that is a page here or a phone the link knows of; its own older connection is no obstacle.
    session.state = Session::State::ready;
    if ((m_connected && m_connected->device != session.device) ||
        !m_link.connectElsewhere(session.device, session.deviceName))
        return close(&session, Close::otherPhoneConnected);
    // The same page again: its old connection is stale.
    if (m_connected && m_connected != &session) {
        // The place passes from one connection to the other of the same device, so it is emptied
        // first and the link is not told of a disconnect.
        Session *old = m_connected;
        m_connected = nullptr;
        close(old, Close::replaced);
    }
    // Taken before the ready message goes out: if sealing fails, close() then sees the place as
    // held and gives it back to the link.
    m_connected = &session;
    const PairingVault *vault = m_link.vault();
    // The key field stays empty, as the page has kept its key since pairing.
    sendPlaintext(session, PageReady{vault->records().identity,
                                     m_link.name(),
                                     versionLine(),
                                     session.device,
                                     session.deviceName,
                                     {}}
                               .plaintext());
}

void PageLink::traffic(Session &session, const QByteArray &frame) {
    // Checks run from the outside in: the frame must open, its first byte must name a packet, and
    // the rest must decode. Failing any of them ends the connection.
    const std::optional<QByteArray> plaintext = session.protector.open(frame);
    if (!plaintext)
        return close(&session, Close::frameRefused);
    if (plaintext->isEmpty() || quint8(plaintext->at(0)) != quint8(PageProtocol::Plaintext::packet))
        return close(&session, Close::badMessage);
    Packet packet;
    try {
        packet = Packet::decode(QByteArrayView(*plaintext).sliced(1));
    } catch (...) {
        return close(&session, Close::badMessage);
    }
    if (packet.kind != Packet::Kind::transcript && packet.kind != Packet::Kind::key)
        return; // as on the TLS path: ignored, no answer
    // A ready session that does not hold the place gets nothing delivered.
    if (&session != m_connected)
        return;
    // The packet being delivered has already left the queue, so 64 can wait behind it; one more
    // closes the session.
    if (session.queue.size() >= queueLimit)
        return close(&session, Close::policyViolated);
    session.queue.append(std::move(packet));
    deliverNext(session);
}

// Delivers packets in order, the next one only after the last has its receipt. If the handler
// answers at once, its callback finds pumping set and returns, and this loop goes on. If it
// answers later, the loop has ended by then and the callback starts it again.
void PageLink::deliverNext(Session &session) {
    // Replies that come at once are answered in this loop, not by recursion.
    if (session.pumping)
        return;
    session.pumping = true;
    const quint64 serial = session.serial;
    while (!session.delivering && !session.queue.isEmpty()) {
        const Packet packet = session.queue.takeFirst();
        // Without a handler each packet still gets a receipt, marked as failed, so the page is not
        // left waiting.
        if (!m_input) {
            sendPlaintext(session, receiptPlaintext(Packet{Packet::currentVersion,
                                                           Packet::Kind::receipt, packet.id,
                                                           u"Mac 接收器未就绪"_s, false}));
            if (!findSerial(serial))
                return;
            continue;
        }
        session.delivering = true;
        // The callback may run late, twice, or after this object is gone. It therefore holds a
        // guarded pointer, the serial and the packet's id rather than the session, and ignores a
        // second outcome.
        m_input(packet, [self = QPointer<PageLink>(this), serial, id = packet.id,
                         answered = false](DeliveryOutcome outcome) mutable {
            if (!self || answered)
                return;
            answered = true;
            Session *s = self->findSerial(serial);
            if (!s)
                return; // its page has gone: it resends under the same id
            // Cleared before the receipt is sent, so that the next packet can go out whichever of
            // the two loops carries on.
            s->delivering = false;
            self->sendPlaintext(*s, receiptPlaintext(Packet{Packet::currentVersion,
                                                            Packet::Kind::receipt, id,
                                                            std::move(outcome.message),
                                                            outcome.success}));
            if (Session *still = self->findSerial(serial))
                self->deliverNext(*still);
        });
        // The handler or its reply may have closed the session; then even resetting pumping would
        // touch freed memory.
        if (!findSerial(serial))
            return;
    }
    session.pumping = false;
}

void PageLink::sendPlaintext(Session &session, const QByteArray &plaintext) {
    const QByteArray frame = session.protector.seal(plaintext);
    // An empty frame means that sealing failed. Closing here frees the session, so a caller that
    // goes on using it has to look it up by serial first.
    if (frame.isEmpty())
        return close(&session, Close::internalError);
    session.socket->sendBinaryMessage(frame);
}

// Ends a session from this side. The pointer is only compared until it is found in the list, so
// closing the same session twice does nothing. On return the session is gone, which is why callers
// leave at once.
void PageLink::close(Session *session, quint16 code) {
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                                 [session](const auto &s) { return s.get() == session; });
    if (it == m_sessions.end())
        return;
    // Taken out of the list first, so nothing called from here can find it, yet kept alive to the
    // end because its device id is needed below.
    std::unique_ptr<Session> taken = std::move(*it);
    m_sessions.erase(it);
    if (QWebSocket *socket = taken->socket) {
        // Without this, closing the socket would raise aboutToClose and lead into ended().
        socket->disconnect(this);
        socket->close(QWebSocketProtocol::CloseCode(code),
                      QString::fromLatin1(PageProtocol::closeReason(Close(code))));
    }
    if (m_connected == session) {
        m_connected = nullptr;
        // When replaced, the same device goes on with a newer connection, so the link must not
        // hear that it left.
        if (code != Close::replaced)
            m_link.disconnectedElsewhere(
                taken->device, code == Close::timeout ? L10n::text(u"握手超时"_s)
                                                      : L10n::text(u"收到无效数据，已关闭连接"_s));
    }
}

// The counterpart of close() for a socket that is already closing: it only removes the session and
// frees the place, with the status its caller chose. The second of the two closing signals finds
// no session.
void PageLink::ended(Session *session, const QString &status) {
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                                 [session](const auto &s) { return s.get() == session; });
    if (it == m_sessions.end())
        return;
    std::unique_ptr<Session> taken = std::move(*it);
    m_sessions.erase(it);
    if (m_connected == session) {
        m_connected = nullptr;
        m_link.disconnectedElsewhere(taken->device, status);
    }
}

void PageLink::forgotten(const QUuid &id) {
    std::vector<Session *> gone;
    for (const std::unique_ptr<Session> &session : m_sessions) {
        // Sessions without a device yet have a null id, so a null argument would otherwise match
        // all of them.
        if (session->device == id && !id.isNull())
            gone.push_back(session.get());
    }
    for (Session *session : gone)
        close(session, Close::forgotten);
}
