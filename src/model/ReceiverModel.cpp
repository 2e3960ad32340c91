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
    m_link->onInput = [model = QPointer<ReceiverModel>(this)](const Packet &packet) {
        if (!model)
            return DeliveryOutcome{false, u"接收器未就绪"_s};
        return model->receive(packet);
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

DeliveryOutcome ReceiverModel::receive(const Packet &packet) {
    // Texts that travel to the phone as they are written: the phone translates them itself.
    if (m_ledger.contains(packet.id))
        return {true, u"此操作已接收，未重复执行"_s};

    if (packet.kind == Packet::Kind::key) {
        if (const auto key = RemoteKey::fromRawValue(packet.text)) {
            const DeliveryOutcome outcome = m_injector.sendKey(*key);
            if (outcome.success)
                m_ledger.record(packet.id);
            setStatus(outcome.message);
            return outcome;
        }
    }
    if (packet.kind != Packet::Kind::transcript)
        return {false, u"请在手机编辑文字后发送"_s};

    m_received.prepend(ReceivedText{packet.id, packet.text});
    Q_EMIT receivedChanged(m_received);

    if (m_automaticInput && m_injector.isTrusted()) {
        const DeliveryOutcome outcome = m_injector.paste(packet.text);
        if (outcome.success) {
            m_ledger.record(packet.id);
            setLastText(QString());
        }
        setStatus(outcome.message);
        return outcome;
    }

    m_ledger.record(packet.id);
    setStatus(L10n::text(u"新文字已加入接收列表，当前编辑内容保持不变"_s));
    return {true, u"Mac 已收到文字，请在 Mac 点击复制"_s};
}

void ReceiverModel::copyText() {
    m_pasteboard.clearContents();
    m_pasteboard.setString(m_lastText, {});
    setStatus(L10n::text(u"已复制，可手动粘贴到目标输入框"_s));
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
