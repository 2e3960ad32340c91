#include "ReceiverModel.h"

#include "L10n.h"
#include "Pasteboard.h"
#include "PeerLink.h"
#include "RemoteKey.h"
#include "TextInjector.h"

#include <QPointer>

using namespace Qt::StringLiterals;

ReceiverModel::ReceiverModel(const QString &hostName, SecretStore &store, SecureRandom &random,
                             ListenerFactory &listeners, Scheduler &scheduler,
                             TextInjector &injector, Pasteboard &pasteboard, QObject *parent)
    : QObject(parent)
    , m_link(std::make_unique<PeerLink>(hostName.isEmpty() ? u"Mac"_s : hostName, store, random,
                                        listeners, scheduler))
    , m_status(L10n::text(u"请先点选目标 App 的输入框，再从手机发送文字"_s))
    , m_injector(injector)
    , m_pasteboard(pasteboard) {
    m_link->onInput = [model = QPointer<ReceiverModel>(this)](const Packet &packet,
                                                              PeerLink::InputReply reply) {
        if (!model)
            return reply(DeliveryOutcome{false, u"接收器未就绪"_s});
        model->receive(packet, std::move(reply));
    };
    m_link->start();
}

ReceiverModel::~ReceiverModel() = default;

void ReceiverModel::setLastText(const QString &text) {
    m_lastText = text;
    Q_EMIT lastTextChanged(m_lastText);
}

void ReceiverModel::setAutomaticInput(bool on) {
    m_automaticInput = on;
    Q_EMIT automaticInputChanged(m_automaticInput);
}

void ReceiverModel::setStatus(const QString &status) {
    m_status = status;
    Q_EMIT statusChanged(m_status);
}

void ReceiverModel::setStartNotice(const QString &notice) {
    const QString initial = L10n::text(u"请先点选目标 App 的输入框，再从手机发送文字"_s);
    // Only over the status of the start (or an earlier notice): never over an outcome.
    const QString shown = L10n::retranslate(m_status);
    if (shown != initial && (m_startNotice.isEmpty() || shown != L10n::retranslate(m_startNotice)))
        return;
    m_startNotice = notice;
    setStatus(notice.isEmpty() ? initial : notice);
}

void ReceiverModel::receive(const Packet &packet, Reply reply) {
    m_waiting.append(Waiting{packet, std::move(reply)});
    deliverWaiting();
}

// One delivery at a time, whichever link its packet came by: two pastes at once would save
// and restore each other's clipboard. Each link waits for its reply before it hands over its
// next packet, so at most one packet per link waits here.
void ReceiverModel::deliverWaiting() {
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_delivering && !m_waiting.isEmpty()) {
        Waiting next = m_waiting.takeFirst();
        m_delivering = true;
        deliver(next.packet, [this, alive = std::weak_ptr<char>(m_alive),
                              reply = std::move(next.reply)](DeliveryOutcome outcome) {
            reply(std::move(outcome));
            if (alive.expired())
                return;
            m_delivering = false;
            deliverWaiting();
        });
    }
    m_pumping = false;
}

void ReceiverModel::deliver(const Packet &packet, Reply reply) {
    // Texts that travel to the phone as they are written: the phone translates them itself.
    if (m_ledger.contains(packet.id))
        return reply({true, u"此操作已接收，未重复执行"_s});
    const std::optional<RemoteKey> key = packet.kind == Packet::Kind::key
                                             ? RemoteKey::fromRawValue(packet.text)
                                             : std::nullopt;
    if (packet.kind != Packet::Kind::transcript && !key)
        return reply({false, u"请在手机编辑文字后发送"_s});

    std::weak_ptr<char> alive = m_alive;
    // The status goes first: the reply may hand over the next packet at once, whose status
    // must not be overwritten by this one's.
    const auto finish = [this, alive, id = packet.id,
                         reply = std::move(reply)](DeliveryOutcome outcome, bool clearEditor,
                                                  bool outcomeIsStatus = true) {
        if (alive.expired())
            return reply(std::move(outcome));
        if (outcome.success) {
            m_ledger.record(id);
            if (clearEditor)
                setLastText(QString());
        }
        if (outcomeIsStatus)
            setStatus(outcome.message);
        reply(std::move(outcome));
    };

    if (key) {
        m_injector.sendKey(*key, [finish](DeliveryOutcome outcome) {
            finish(std::move(outcome), false);
        });
        return;
    }

    addReceived(packet);

    if (m_automaticInput && m_injector.isTrusted()) {
        m_injector.enterText(packet.text, [finish](DeliveryOutcome outcome) {
            finish(std::move(outcome), true);
        });
        return;
    }

    setStatus(L10n::text(u"新文字已加入接收列表，当前编辑内容保持不变"_s));
    finish({true, u"Mac 已收到文字，请在 Mac 点击复制"_s}, false, false);
}

void ReceiverModel::addReceived(const Packet &packet) {
    // The packet's own string, shared: the list holds no copy of it.
    m_received.prepend(ReceivedText{packet.id, packet.text});
    m_receivedBytes += packet.text.size() * qsizetype(sizeof(QChar));
    ++m_receivedCount;
    while (m_received.size() > 1 &&
           (m_received.size() > receivedLimit || m_receivedBytes > receivedByteLimit)) {
        m_receivedBytes -= m_received.constLast().text.size() * qsizetype(sizeof(QChar));
        m_received.removeLast();
    }
    Q_EMIT receivedChanged(m_received);
}

void ReceiverModel::copyText() {
    m_pasteboard.clearContents();
    m_pasteboard.setString(m_lastText, {});
    setStatus(L10n::text(u"已复制，可手动粘贴到目标输入框"_s));
}

bool ReceiverModel::canEnterText() const {
    return m_injector.isTrusted();
}

void ReceiverModel::requestAccess() {
    const QString message = m_injector.requestAccess();
    if (!message.isEmpty())
        setStatus(message);
}

void ReceiverModel::appendToEditor(const QString &text) {
    // Two changes, as the editor sees them: the line break, then the text.
    if (!m_lastText.isEmpty())
        setLastText(m_lastText + u'\n');
    setLastText(m_lastText + text);
}
