#include "TextInjector.h"

#include "KeyEvents.h"
#include "L10n.h"
#include "Scheduler.h"
#include "SecureInput.h"

using namespace Qt::StringLiterals;

namespace {

// The roles accepted as text input when the element does not say its text is editable.
bool isTextRole(const QString &role) {
    return role == u"AXTextField"_s || role == u"AXTextArea"_s || role == u"AXComboBox"_s;
}

bool sameProcess(const std::optional<RunningApplication> &now, const RunningApplication &before) {
    return now && now->processId == before.processId;
}

} // namespace

TextInjector::TextInjector(Workspace &workspace, Accessibility &accessibility,
                           SecureInput &secureInput, KeyEvents &keyEvents, Pasteboard &pasteboard,
                           Scheduler &scheduler)
    : m_workspace(workspace)
    , m_accessibility(accessibility)
    , m_secureInput(secureInput)
    , m_keyEvents(keyEvents)
    , m_pasteboard(pasteboard)
    , m_scheduler(scheduler)
    , m_restoreToken(QUuid::createUuid()) {}

TextInjector::~TextInjector() = default;

bool TextInjector::isTrusted() {
    return m_accessibility.isProcessTrusted();
}

QString TextInjector::requestAccess() {
    switch (m_accessibility.requestTrust()) {
    case Accessibility::TrustRequest::enabled:
        return L10n::text(u"已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别"_s);
    case Accessibility::TrustRequest::failed:
        return L10n::text(u"无法开启辅助功能，请在系统设置中开启辅助功能后重试"_s);
    case Accessibility::TrustRequest::alreadyEnabled:
        break;
    }
    // Accessibility was already on; if trust is still missing, switching it on cannot help.
    if (!m_accessibility.isProcessTrusted())
        return L10n::text(u"无法开启辅助功能，请在系统设置中开启辅助功能后重试"_s);
    return {};
}

TextInjector::FocusTarget TextInjector::inspectFocus() {
    if (!m_accessibility.isProcessTrusted())
        throw InputError(L10n::text(u"Mac 尚未授予辅助功能权限"_s));
    if (m_secureInput.isEnabled())
        throw InputError(L10n::text(u"当前启用了安全键盘输入，请切换到普通输入框"_s));

    std::optional<RunningApplication> application = m_workspace.frontmostApplication();
    if (!application || application->processId == m_workspace.ownProcessId())
        throw InputError(L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s));

    std::optional<FocusedElement> element = m_accessibility.focusedElement(application->processId);
    if (!element)
        throw InputError(L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s));

    if (element->subrole == u"AXSecureTextField"_s)
        throw InputError(L10n::text(u"不操作密码框，请选择普通输入框"_s));
    if (!element->selectedTextSettable && !isTextRole(element->role))
        throw InputError(L10n::text(u"当前焦点不是可识别的文本输入框，请先点击输入框"_s));

    return FocusTarget{std::move(*application), std::move(*element)};
}

DeliveryOutcome TextInjector::paste(const QString &text) {
    FocusTarget target;
    try {
        target = inspectFocus();
    } catch (const InputError &error) {
        return {false, error.localizedDescription()};
    }

    if (!m_keyEvents.isPostingPermitted())
        return {false, L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s)};

    // Terminals take Shift with the paste chord; Control+V alone would reach the shell.
    const KeyModifiers chord =
        target.element.terminal ? KeyModifiers::controlShift : KeyModifiers::control;
    std::unique_ptr<PreparedKeyPress> press = m_keyEvents.prepareKeyPress(KeySym::v, chord);
    if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
        return {false, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s)};

    // A pending restore whose own text is still on the clipboard keeps what the user had
    // before the earlier paste.
    if (!(m_restorePending && m_savedChangeCount == m_pasteboard.changeCount()))
        m_savedItems = m_pasteboard.items();

    m_pasteboard.clearContents();
    static const PasteboardItem dictationFormats{
        {passwordManagerHintFormat, QByteArrayLiteral("secret")}};
    if (!m_pasteboard.setString(text, dictationFormats)) {
        restoreClipboard();
        return {false, L10n::text(u"无法准备剪贴板，请手动复制文字"_s)};
    }
    m_savedChangeCount = m_pasteboard.changeCount();
    m_restorePending = true;
    m_restoreToken = QUuid::createUuid();

    press->post();

    const QUuid token = m_restoreToken;
    m_restoreTimer =
        m_scheduler.schedule(restoreDelay, [this, token] { restoreIfUnchanged(token); });

    return {true, L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s,
                             {applicationName(target.application)})};
}

void TextInjector::restoreClipboard() {
    if (!m_savedItems)
        return;
    m_pasteboard.clearContents();
    if (!m_savedItems->isEmpty())
        m_pasteboard.writeItems(*m_savedItems);
    clearSavedState();
}

void TextInjector::restoreIfUnchanged(const QUuid &token) {
    if (token != m_restoreToken)
        return;
    if (m_restorePending && m_savedChangeCount == m_pasteboard.changeCount())
        restoreClipboard();
    else
        clearSavedState();
}

DeliveryOutcome TextInjector::sendKey(RemoteKey key) {
    FocusTarget target;
    try {
        target = inspectFocus();
    } catch (const InputError &error) {
        return {false, error.localizedDescription()};
    }

    std::unique_ptr<PreparedKeyPress> press =
        m_keyEvents.prepareKeyPress(keyCode(key), KeyModifiers::none);
    if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
        return {false, L10n::text(u"无法发送按键，请检查输入焦点"_s)};
    // Asked only now, after the focus was compared again.
    if (!m_keyEvents.isPostingPermitted())
        return {false, L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s)};

    press->post();
    return {true, L10n::text(u"已向 %@ 发出%@键"_s,
                             {applicationName(target.application), key.displayName()})};
}

quint32 TextInjector::keyCode(RemoteKey key) {
    switch (key.value()) {
    case RemoteKey::enter:
        return KeySym::returnKey;
    case RemoteKey::delete_:
        return KeySym::backSpace;
    case RemoteKey::up:
        return KeySym::up;
    case RemoteKey::down:
        return KeySym::down;
    case RemoteKey::left:
        return KeySym::left;
    case RemoteKey::right:
        return KeySym::right;
    }
    Q_UNREACHABLE();
    return KeySym::returnKey;
}

void TextInjector::clearSavedState() {
    m_savedItems.reset();
    m_savedChangeCount = 0;
    m_restorePending = false;
}

QString TextInjector::applicationName(const RunningApplication &application) {
    // An empty name is no name: the message would otherwise name nobody.
    if (application.localizedName && !application.localizedName->isEmpty())
        return *application.localizedName;
    return L10n::text(u"当前 App"_s);
}
