#include "PeerLink.h"

#include "DirectChannel.h"
#include "DirectTransport.h"
#include "L10n.h"
#include "Listener.h"
#include "PairingVault.h"
#include "Scheduler.h"
#include "SecureRandom.h"
#include "Uuid.h"

#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Both go to the phone as they stand; the phone translates them itself.
const QString rejectionText = u"配对已失效，请重新输入 Mac 的四位码"_s;
const QString notReadyText = u"Mac 接收器未就绪"_s;
const QString pairIdentity = u"pair"_s;

// What a newly paired phone is called until it is renamed: true of any phone, numbered so
// that two remembered phones read apart.
QString newDeviceName(const QList<RememberedDevice> &devices) {
    auto taken = [&devices](const QString &name) {
        return std::any_of(devices.begin(), devices.end(),
                           [&name](const RememberedDevice &device) { return device.name == name; });
    };
    const QString first = L10n::text(u"手机"_s);
    if (!taken(first))
        return first;
    for (qsizetype n = 2;; ++n) {
        const QString name = first + u' ' + QString::number(n);
        if (!taken(name))
            return name;
    }
}

QString errorReason(const UserFacingError &error) {
    return L10n::text(u"通信数据无效或钥匙串不可用：%@"_s, {error.localizedDescription()});
}

} // namespace

PeerLink::PeerLink(const QString &name, SecretStore &store, SecureRandom &random,
                   ListenerFactory &listeners, Scheduler &scheduler, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_random(random)
    , m_listeners(listeners)
    , m_scheduler(scheduler) {
    setStatus(L10n::text(u"尚未连接"_s));
    setPairingCode(makePairingCode(m_random));
    try {
        m_vault = std::make_unique<PairingVault>(PairingVault::Role::receiver, store, random);
    } catch (const UserFacingError &error) {
        m_storageError = error.localizedDescription();
        setStatus(*m_storageError);
        return;
    }
    setRemembered(m_vault->records().devices);
}

PeerLink::~PeerLink() {
    // The connection and the listener outlive their owners by a turn of the event loop
    // (deleteLater); stop them now so that nothing is left accepting or talking.
    if (m_channel)
        m_channel->close();
    dropHandshakes();
    if (m_listener)
        m_listener->cancel();
}

quint16 PeerLink::listenerPort() const {
    return m_listener ? m_listener->port() : 0;
}

QString PeerLink::listenerName() const {
    return m_listener ? m_listener->registeredName() : QString();
}

void PeerLink::setRemembered(QList<RememberedDevice> remembered) {
    m_remembered = std::move(remembered);
    Q_EMIT rememberedChanged(m_remembered);
}

void PeerLink::setStatus(const QString &status) {
    m_status = status;
    Q_EMIT statusChanged(m_status);
}

void PeerLink::setPairingCode(const QString &code) {
    m_pairingCode = code;
    Q_EMIT pairingCodeChanged(m_pairingCode);
}

QString PeerLink::makePairingCode(SecureRandom &random) {
    // The largest multiple of 10000 that fits: values at or above it would favour the low codes.
    constexpr std::uint64_t range = 10000;
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                    std::numeric_limits<std::uint64_t>::max() % range;
    // A working generator lands above the limit about once in 10^15 draws; a bound keeps a
    // broken one from spinning for ever.
    for (int draw = 0; draw < 64; ++draw) {
        uchar bytes[sizeof(std::uint64_t)];
        if (random.fill(bytes, sizeof bytes) != 0)
            return {};
        const std::uint64_t value = qFromLittleEndian<std::uint64_t>(bytes);
        if (value < limit)
            return QString::number(value % range).rightJustified(4, u'0');
    }
    return {};
}

void PeerLink::start() {
    if (!m_vault) {
        setStatus(m_storageError ? *m_storageError : L10n::text(u"钥匙串不可用"_s));
        return;
    }
    m_running = true;
    if (!m_listener)
        startListener();
}

QList<DirectTransport::KeyEntry> PeerLink::keyEntries() const {
    const PairingRecords &records = m_vault->records();
    QList<DirectTransport::KeyEntry> entries;
    entries.reserve(records.devices.size() + 1);
    for (const RememberedDevice &device : records.devices) {
        if (device.kind == RememberedDevice::Kind::phone)
            entries.append({Uuid::text(device.id), device.token});
    }
    // An empty code (the generator failed) must never become a key.
    if (pairingAllowed())
        entries.append({pairIdentity, m_pairingCode});
    return entries;
}

// The listener is built once and kept: a phone that comes back at once must find the port
// open. Every change of the keys is made in place.
void PeerLink::startListener() {
    if (!m_vault || !m_running)
        return;
    const QList<DirectTransport::KeyEntry> entries = keyEntries();
    if (m_listener) {
        const TransportParameters parameters = DirectTransport::parameters(entries);
        if (parameters.preSharedKeys != m_keys) {
            m_keys = parameters.preSharedKeys;
            m_listener->setPreSharedKeys(m_keys);
        }
        showListening();
        return;
    }

    std::unique_ptr<Listener> made;
    TransportParameters parameters;
    try {
        parameters = DirectTransport::parameters(entries);
        made = m_listeners.makeListener(parameters);
    } catch (const UserFacingError &error) {
        setStatus(L10n::text(u"无法启动直连：%@"_s, {error.localizedDescription()}));
        scheduleRetry();
        return;
    }
    m_keys = parameters.preSharedKeys;
    m_listener.reset(made.release());
    Listener *listener = m_listener.get();
    listener->setService(DirectTransport::serviceName(m_name, m_vault->records().identity),
                         DirectTransport::serviceType());

    QPointer<PeerLink> self(this);
    QPointer<Listener> source(listener);
    listener->setNewConnectionHandler([self, source](std::unique_ptr<Connection> connection) {
        // Released with deleteLater: a real back end may still have it on the stack.
        LaterPtr<Connection> offered(connection.release());
        if (!self || !source || self->m_listener.get() != source || !self->m_running ||
            !self->isAccepting()) {
            if (offered)
                offered->cancel();
            return;
        }
        self->accept(std::unique_ptr<Connection>(offered.release()));
    });
    listener->setStateUpdateHandler(
        [self, source](Listener::State state, const std::optional<NetworkError> &error) {
            if (!self || !source || self->m_listener.get() != source)
                return;
            switch (state) {
            case Listener::State::ready:
                Q_EMIT self->listenerReady(source->port(), source->registeredName());
                break;
            case Listener::State::failed:
                self->listenerFailed(error ? error->localizedDescription() : QString());
                break;
            case Listener::State::setup:
            case Listener::State::waiting:
            case Listener::State::cancelled:
                break;
            }
        });
    listener->setAdvertisementHandler(
        [self, source](bool announced, const std::optional<NetworkError> &reason) {
            if (!self || !source || self->m_listener.get() != source)
                return;
            self->advertisementChanged(source, announced,
                                       reason ? reason->localizedDescription() : QString());
        });
    listener->setDescriptorShortageHandler([self, source] {
        if (!self || !source || self->m_listener.get() != source)
            return false;
        return self->evictOldestHandshake();
    });
    listener->start();
    showListening();
}

// The status line that the keys now in place call for.
void PeerLink::showListening() {
    if (m_attempts >= attemptLimit && !isAccepting()) {
        setStatus(L10n::text(u"配对尝试过多，请刷新配对码"_s));
        return;
    }
    if (!m_authenticated && !m_elsewhereID)
        setStatus(m_notAnnounced ? notAnnouncedStatus()
                                 : L10n::text(u"等待附近的 iPhone · 无需路由器"_s));
}

bool PeerLink::isAccepting() const {
    return m_listener && !m_keys.isEmpty();
}

void PeerLink::advertisementChanged(Listener *listener, bool announced, const QString &reason) {
    if (announced)
        m_notAnnounced.reset();
    else
        m_notAnnounced = reason;
    // Locked: the status says how to open pairing again, whatever the announcement does.
    const bool locked = m_attempts >= attemptLimit && !isAccepting();
    if (!m_authenticated && !m_elsewhereID && !locked)
        setStatus(announced ? L10n::text(u"等待附近的 iPhone · 无需路由器"_s)
                            : notAnnouncedStatus());
    Q_EMIT advertisingChanged(announced, reason, listener->localAddresses(), listener->port());
}

QString PeerLink::notAnnouncedStatus() const {
    const QStringList addresses = m_listener ? m_listener->localAddresses() : QStringList();
    return L10n::text(u"未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@"_s,
                      {m_notAnnounced.value_or(QString()),
                       addresses.isEmpty() ? u"—"_s : addresses.join(u", "_s),
                       QString::number(m_listener ? m_listener->port() : 0)});
}

void PeerLink::listenerFailed(const QString &description) {
    if (m_listener) {
        m_listener->cancel();
        m_listener.reset();
    }
    setStatus(L10n::text(u"直连监听失败：%@"_s, {description}));
    // A listener built by a retry tick fails after that tick armed the next one: arming again
    // would double the delay twice per tick.
    if (!(m_retryTimer && m_retryTimer->isValid()))
        scheduleRetry();
}

// Every connection gets its TLS handshake, also while a phone is connected: only the TLS
// identity tells a stranger from that phone coming back. Strangers can neither hold a place for
// long (the connection bounds their ClientHello and handshake) nor keep a phone out.
void PeerLink::accept(std::unique_ptr<Connection> connection) {
    if (int(m_handshakes.size()) >= handshakeLimit)
        evictOldestHandshake();
    attach(new DirectChannel(std::move(connection)));
}

bool PeerLink::evictOldestHandshake() {
    if (m_handshakes.empty())
        return false;
    // The oldest that has not even said hello makes way first: a phone says it at once.
    auto victim = std::find_if(m_handshakes.begin(), m_handshakes.end(), [](const Handshake &h) {
        return !h.channel->connection().clientHelloReceived();
    });
    if (victim == m_handshakes.end())
        victim = m_handshakes.begin();
    const LaterPtr<DirectChannel> evicted = std::move(victim->channel);
    m_handshakes.erase(victim);
    evicted->close();
    return true;
}

void PeerLink::attach(DirectChannel *channel) {
    QPointer<PeerLink> self(this);
    QPointer<DirectChannel> source(channel);
    channel->onReady = [self, source] {
        if (self && source)
            self->tlsDone(source);
    };
    channel->onPacket = [self, source](const Packet &packet) {
        if (self && source && self->m_channel.get() == source)
            self->handle(packet);
    };
    channel->onClose = [self, source](const QString &reason) {
        if (!self || !source)
            return;
        if (self->m_channel.get() == source)
            self->channelClosed(reason);
        else
            self->tlsFailed(source, reason);
    };
    // The 20 seconds count from acceptance, so they cover the TLS handshake too.
    std::unique_ptr<Timer> timer = m_scheduler.schedule(handshakeTimeout, [self, source] {
        if (self)
            self->handshakeTimedOut(source);
    });
    m_handshakes.push_back(Handshake{LaterPtr<DirectChannel>(channel), std::move(timer)});
    channel->start();
}

std::vector<PeerLink::Handshake>::iterator PeerLink::findHandshake(const DirectChannel *channel) {
    return std::find_if(m_handshakes.begin(), m_handshakes.end(),
                        [channel](const Handshake &h) { return h.channel.get() == channel; });
}

QString PeerLink::currentIdentity() const {
    if (m_authenticated && m_activeID)
        return Uuid::text(*m_activeID);
    return m_channelIdentity;
}

void PeerLink::tlsDone(DirectChannel *channel) {
    const auto found = findHandshake(channel);
    if (found == m_handshakes.end())
        return;
    Handshake done = std::move(*found);
    m_handshakes.erase(found);
    const QString identity = channel->connection().pskIdentity();
    if (m_elsewhereID) {
        // The page's phone holds the one place.
        done.channel->close();
        return;
    }
    if (m_channel) {
        // One phone at a time; but a phone that comes back under its own identity has left
        // its old connection behind, whether or not that has reached us as closed yet.
        if (identity.isEmpty() || identity != currentIdentity()) {
            done.channel->close();
            return;
        }
        dropChannel();
    }
    m_channel = std::move(done.channel);
    ++m_channelSerial;
    clearInputQueue();
    m_channelIdentity = identity;
    m_connectionTimer = std::move(done.timer);
}

void PeerLink::tlsFailed(DirectChannel *channel, const QString &reason) {
    const auto found = findHandshake(channel);
    if (found == m_handshakes.end())
        return;
    const LaterPtr<DirectChannel> ended = std::move(found->channel);
    m_handshakes.erase(found);
    const NetworkError::HandshakeFault fault = ended->closeError()
                                                   ? ended->closeError()->handshakeFault()
                                                   : NetworkError::HandshakeFault::none;
    // Only a wrong key under "pair" is a guess at the code. A stranger who never said hello,
    // an unknown identity or a stale token spends nothing.
    const qint64 before = m_attempts;
    if (fault == NetworkError::HandshakeFault::wrongKey &&
        ended->connection().pskIdentity() == pairIdentity)
        countAttempt();
    if (fault == NetworkError::HandshakeFault::noHello || m_channel)
        return;
    if (before < attemptLimit && m_attempts >= attemptLimit)
        return; // countAttempt has said why
    setStatus(L10n::text(u"直连断开，等待自动重连（%@）"_s, {reason}));
    scheduleRetry();
}

void PeerLink::dropHandshakes() {
    for (Handshake &handshake : std::exchange(m_handshakes, {}))
        handshake.channel->close();
}

// One failed pairing attempt. The one that reaches the limit takes the "pair" key out of the
// listener and the dead code off the screen at once.
void PeerLink::countAttempt() {
    if (++m_attempts != attemptLimit)
        return;
    setPairingCode(QString());
    startListener();
    if (!m_authenticated && !m_elsewhereID)
        setStatus(L10n::text(u"配对尝试过多，请刷新配对码"_s));
    scheduleRetry();
}

void PeerLink::handshakeTimedOut(DirectChannel *channel) {
    if (!channel)
        return;
    if (const auto found = findHandshake(channel); found != m_handshakes.end()) {
        // Never got through TLS: a stranger, closed without a word.
        const LaterPtr<DirectChannel> stale = std::move(found->channel);
        m_handshakes.erase(found);
        stale->close();
        return;
    }
    if (m_channel.get() != channel || m_authenticated)
        return;
    channelClosed(L10n::text(u"握手超时"_s));
}

void PeerLink::scheduleRetry() {
    if (!m_running)
        return;
    m_retryTimer.reset();
    QPointer<PeerLink> self(this);
    m_retryTimer = m_scheduler.schedule(m_retryDelay, [self] {
        if (self)
            self->retryFired();
    });
    m_retryDelay = std::min(2.0 * m_retryDelay, retryDelayCeiling);
}

void PeerLink::retryFired() {
    if (!m_running)
        return;
    start();
    // A rebuild that failed has armed the next tick already; arming again would double the
    // delay twice in one tick.
    if (!m_channel && !(m_retryTimer && m_retryTimer->isValid()))
        scheduleRetry();
}

void PeerLink::handle(const Packet &packet) {
    if (!m_vault || !m_channel)
        return;
    switch (packet.kind) {
    case Packet::Kind::authenticate:
        if (!m_authenticated)
            authenticate(packet);
        return;
    case Packet::Kind::transcript:
    case Packet::Kind::key:
        break;
    case Packet::Kind::authenticated:
    case Packet::Kind::receipt:
    case Packet::Kind::rejected:
        return;
    }
    if (!m_authenticated)
        return;

    m_inputQueue.append(packet);
    m_queuedBytes += packet.text.size() * qsizetype(sizeof(QChar));
    updateReceiving();
    deliverNext();
}

void PeerLink::clearInputQueue() {
    m_inputQueue.clear();
    m_queuedBytes = 0;
}

bool PeerLink::inputPaused() const {
    return m_channel && !m_channel->isReceiving();
}

void PeerLink::updateReceiving() {
    if (!m_channel)
        return;
    const bool full = m_inputQueue.size() >= inputQueueLimit || m_queuedBytes >= inputQueueBytes;
    if (full == m_channel->isReceiving())
        m_channel->setReceiving(!full);
}

void PeerLink::deliverNext() {
    // Replies that come at once are answered in this loop rather than by recursion, so that a
    // long pipeline of packets does not grow the stack.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_delivering && !m_inputQueue.isEmpty() && m_channel && m_authenticated) {
        const Packet packet = m_inputQueue.takeFirst();
        m_queuedBytes -= packet.text.size() * qsizetype(sizeof(QChar));
        updateReceiving();
        if (!onInput) {
            answer(m_channelSerial, packet.id, DeliveryOutcome{false, notReadyText});
            continue;
        }
        m_delivering = true;
        const quint64 serial = m_channelSerial;
        // The handler may outlive the link (a delivery that is still running at quit).
        onInput(packet, [self = QPointer<PeerLink>(this), serial, id = packet.id,
                         answered = false](DeliveryOutcome outcome) mutable {
            if (!self || answered)
                return;
            answered = true;
            self->m_delivering = false;
            self->answer(serial, id, std::move(outcome));
            self->deliverNext();
        });
    }
    m_pumping = false;
}

void PeerLink::answer(quint64 channelSerial, const QUuid &id, DeliveryOutcome outcome) {
    // The phone whose packet this was has gone (forget, refresh, a drop): its successor resends
    // under the same id and hears from the ledger.
    if (!m_channel || channelSerial != m_channelSerial)
        return;
    try {
        m_channel->send(Packet{Packet::currentVersion, Packet::Kind::receipt, id,
                               std::move(outcome.message), outcome.success});
    } catch (const UserFacingError &error) {
        channelClosed(errorReason(error));
    }
}

void PeerLink::authenticate(const Packet &packet) {
    PairingHello hello;
    try {
        hello = PairingHello::decode(packet.text.toUtf8());
    } catch (const UserFacingError &error) {
        failHandshake(error);
        return;
    }

    QString token;
    if (m_vault->records().accepts(hello.identity, hello.token)) {
        token = *hello.token;
    } else {
        if (m_attempts >= attemptLimit || !hello.code || m_pairingCode.isEmpty() ||
            *hello.code != m_pairingCode) {
            reject();
            return;
        }
        try {
            token = m_vault->makeToken();
        } catch (const UserFacingError &error) {
            failHandshake(error);
            return;
        }
    }

    PairingRecords records = m_vault->records();
    QString name;
    for (const RememberedDevice &device : std::as_const(records.devices)) {
        if (device.id == hello.identity) {
            name = device.name;
            break;
        }
    }
    if (name.isEmpty())
        name = newDeviceName(records.devices);
    records.remember(RememberedDevice{hello.identity, name, token});
    // A phone that comes back as the preferred one changes nothing: nothing to write, and so
    // nothing that a full disk or a locked keyring could refuse.
    if (records != m_vault->records()) {
        try {
            m_vault->save(records);
        } catch (const UserFacingError &error) {
            failHandshake(error);
            return;
        }
    }
    setRemembered(records.devices);
    // An observer may have dropped the channel (a code refresh): nobody is left to answer.
    if (!m_channel)
        return;

    try {
        const QByteArray welcome = PairingWelcome{records.identity, token}.encode();
        Packet answer;
        answer.kind = Packet::Kind::authenticated;
        answer.text = QString::fromUtf8(welcome);
        answer.success = true;
        m_channel->send(answer);
    } catch (const UserFacingError &error) {
        failHandshake(error);
        return;
    }

    markConnected(hello.identity, name);
    startListener();
}

void PeerLink::reject() {
    countAttempt();
    // Taking the "pair" key out does not touch the channel; an observer of the status might.
    if (!m_channel)
        return;
    Packet answer;
    answer.kind = Packet::Kind::rejected;
    answer.text = rejectionText;
    answer.success = false;
    try {
        m_channel->send(answer);
    } catch (const UserFacingError &error) {
        failHandshake(error);
    }
}

void PeerLink::failHandshake(const UserFacingError &error) {
    channelClosed(errorReason(error));
}

void PeerLink::markConnected(const QUuid &id, const QString &name) {
    m_connectionTimer.reset();
    m_retryTimer.reset();
    m_authenticated = true;
    m_activeID = id;
    m_retryDelay = firstRetryDelay;
    setStatus(L10n::text(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s, {name}));
}

// Only guesses are counted (countAttempt): a channel that got through TLS knew a key, and a
// failure of our own (the secret store, a send) is no guess.
void PeerLink::channelClosed(const QString &reason) {
    dropChannel();
    setStatus(L10n::text(u"直连断开，等待自动重连（%@）"_s, {reason}));
    scheduleRetry();
}

void PeerLink::dropChannel() {
    m_connectionTimer.reset();
    m_channelIdentity.clear();
    LaterPtr<DirectChannel> channel = std::move(m_channel);
    if (channel)
        channel->close();
    ++m_channelSerial;
    clearInputQueue();
    m_authenticated = false;
    m_activeID.reset();
}

void PeerLink::refreshPairingCode() {
    m_attempts = 0;
    setPairingCode(makePairingCode(m_random));
    if (!m_authenticated)
        dropChannel();
    // Handshakes under way use the old keys.
    dropHandshakes();
    startListener();
    Q_EMIT pairingCodeRefreshed();
}

void PeerLink::forget(const QUuid &id) {
    if (!m_vault)
        return;
    PairingRecords records = m_vault->records();
    records.forget(id);
    try {
        m_vault->save(records);
    } catch (const UserFacingError &error) {
        setStatus(error.localizedDescription());
        return;
    }
    setRemembered(records.devices);
    if (m_activeID == id)
        dropChannel();
    if (m_elsewhereID == id)
        m_elsewhereID.reset();
    Q_EMIT deviceForgotten(id);
    // A handshake under way may still hold the forgotten key.
    dropHandshakes();
    startListener();
    setStatus(L10n::text(u"已忘记设备，下次需重新配对"_s));
}

void PeerLink::returnGuess() {
    if (m_attempts <= 0)
        return;
    // The guess that locked pairing proved right after all: pairing opens again, with a code.
    if (m_attempts-- == attemptLimit) {
        setPairingCode(makePairingCode(m_random));
        startListener();
    }
}

void PeerLink::rememberDevice(const RememberedDevice &device) {
    if (!m_vault)
        throw LinkError();
    PairingRecords records = m_vault->records();
    records.remember(device);
    m_vault->save(records);
    setRemembered(records.devices);
    // A phone record under that identity is gone: so is its key.
    startListener();
}

bool PeerLink::connectElsewhere(const QUuid &id, const QString &name) {
    if (m_authenticated || (m_elsewhereID && *m_elsewhereID != id))
        return false;
    m_elsewhereID = id;
    m_retryTimer.reset();
    m_retryDelay = firstRetryDelay;
    setStatus(L10n::text(u"已连接 %@ · 点对点 Wi-Fi 已启用"_s, {name}));
    return true;
}

void PeerLink::disconnectedElsewhere(const QUuid &id, const QString &reason) {
    if (m_elsewhereID != id)
        return;
    m_elsewhereID.reset();
    setStatus(L10n::text(u"直连断开，等待自动重连（%@）"_s, {reason}));
}
