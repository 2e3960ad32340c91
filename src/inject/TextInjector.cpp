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

QString TextInjector::postingRefusal() const {
    const QString reason = m_keyEvents.refusalReason();
    if (!reason.isEmpty())
        return reason;
    return L10n::text(u"系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器"_s);
}

QString TextInjector::requestAccess() {
    // Where the compositor asks before it takes synthetic keys, ask it again too.
    m_keyEvents.requestPermission();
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

void TextInjector::inspectFocus(InspectionHandler done) {
    if (!m_accessibility.isProcessTrusted())
        return done(InputError(L10n::text(u"Mac 尚未授予辅助功能权限"_s)));

    std::weak_ptr<char> alive = m_alive;
    m_secureInput.isEnabled([this, alive, done = std::move(done)](bool secure) mutable {
        if (alive.expired())
            return;
        if (secure)
            return done(InputError(L10n::text(u"当前启用了安全键盘输入，请切换到普通输入框"_s)));
        m_workspace.refresh([this, alive, done = std::move(done)]() mutable {
            if (alive.expired())
                return;
            inspectFrontmost(std::move(done));
        });
    });
}

void TextInjector::inspectFrontmost(InspectionHandler done) {
    std::weak_ptr<char> alive = m_alive;
    std::optional<RunningApplication> application = m_workspace.frontmostApplication();
    if (!application || application->processId == m_workspace.ownProcessId())
        return done(InputError(L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s)));

    const qint64 pid = application->processId;
    m_accessibility.focusedElement(
        pid, [alive, application = std::move(*application),
              done = std::move(done)](std::optional<FocusedElement> element) mutable {
            if (alive.expired())
                return;
            if (!element)
                return done(InputError(
                    L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s)));
            if (element->subrole == u"AXSecureTextField"_s)
                return done(InputError(L10n::text(u"不操作密码框，请选择普通输入框"_s)));
            if (!element->selectedTextSettable && !isTextRole(element->role))
                return done(InputError(
                    L10n::text(u"当前焦点不是可识别的文本输入框，请先点击输入框"_s)));
            done(FocusTarget{std::move(application), std::move(*element)});
        });
}

void TextInjector::enterText(const QString &text, Completion done) {
    if (deferUntilFetched([this, text, done] { enterText(text, done); }))
        return;
    if (!m_editableText)
        return paste(text, std::move(done));
    std::weak_ptr<char> alive = m_alive;
    inspectFocus([this, alive, text, done = std::move(done)](Inspection result) mutable {
        if (alive.expired())
            return;
        if (const InputError *refusal = std::get_if<InputError>(&result))
            return done({false, refusal->localizedDescription()});
        const FocusTarget target = std::get<FocusTarget>(std::move(result));
        // A terminal's text is its output, not an editable buffer: it takes the paste chord.
        const FocusedElement &element = target.element;
        if (m_editableText && element.selectedTextSettable && !element.terminal &&
            !element.address.isNull())
            return insertInto(target, text, std::move(done));
        pasteInto(target, text, std::move(done));
    });
}

void TextInjector::paste(const QString &text, Completion done) {
    if (deferUntilFetched([this, text, done] { paste(text, done); }))
        return;
    std::weak_ptr<char> alive = m_alive;
    inspectFocus([this, alive, text, done = std::move(done)](Inspection result) mutable {
        if (alive.expired())
            return;
        if (const InputError *refusal = std::get_if<InputError>(&result))
            return done({false, refusal->localizedDescription()});
        pasteInto(std::get<FocusTarget>(std::move(result)), text, std::move(done));
    });
}

void TextInjector::insertInto(const FocusTarget &target, const QString &text, Completion done) {
    std::weak_ptr<char> alive = m_alive;
    const ElementAddress address = target.element.address;
    m_editableText->readState(address, [this, alive, target, address, text,
                                        done = std::move(done)](
                                           std::optional<EditableTextState> state) mutable {
        if (alive.expired())
            return;
        const QString focusChanged = L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s);
        if (!state || !m_editableText)
            return done({false, focusChanged});
        // The user may have moved on while the field answered.
        if (!sameProcess(m_workspace.frontmostApplication(), target.application))
            return done({false, focusChanged});

        const qint64 selectionStart = std::min(state->selectionStart, state->selectionEnd);
        const qint64 selectionEnd = std::max(state->selectionStart, state->selectionEnd);
        const bool replacesSelection = selectionStart >= 0 && selectionEnd > selectionStart;
        // A caret that the field does not tell (or that lies outside its text) means its end.
        qint64 offset = state->caret;
        if (offset < 0 || offset > state->characterCount)
            offset = state->characterCount;
        if (replacesSelection)
            offset = selectionStart;
        const TextCounting counting = state->counting;

        auto insert = [this, alive, target, address, text, offset, counting,
                       done = std::move(done)](bool deleted) mutable {
            if (alive.expired())
                return;
            if (!deleted || !m_editableText)
                return done({false, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s)});
            m_editableText->insertText(
                address, offset, text, lengthIn(counting, text),
                [this, alive, target, address, text, offset, counting,
                 done = std::move(done)](bool inserted) mutable {
                    if (alive.expired())
                        return;
                    if (!inserted || !m_editableText)
                        return done(
                            {false, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s)});
                    // Toolkits leave the caret before the insertion or at the end of the
                    // field: put it after the text, where typing would have left it. The text
                    // is in even when that fails.
                    m_editableText->setCaretOffset(
                        address, offset + offsetsIn(counting, text),
                        [alive, target, done = std::move(done)](bool) {
                            if (alive.expired())
                                return;
                            done({true, L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s,
                                                   {applicationName(target.application)})});
                        });
                });
        };
        if (!replacesSelection)
            return insert(true);
        m_editableText->deleteText(address, selectionStart, selectionEnd, std::move(insert));
    });
}

qint64 TextInjector::lengthIn(TextCounting counting, const QString &text) {
    switch (counting) {
    case TextCounting::charactersAndUtf8Bytes:
        return text.toUtf8().size();
    case TextCounting::utf16Units:
        return text.size();
    }
    Q_UNREACHABLE();
    return text.size();
}

qint64 TextInjector::offsetsIn(TextCounting counting, const QString &text) {
    switch (counting) {
    case TextCounting::charactersAndUtf8Bytes: {
        // Code points: a surrogate pair is one character.
        qint64 characters = 0;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (!text.at(i).isLowSurrogate() || i == 0 || !text.at(i - 1).isHighSurrogate())
                ++characters;
        return characters;
    }
    case TextCounting::utf16Units:
        return text.size();
    }
    Q_UNREACHABLE();
    return text.size();
}

void TextInjector::pasteInto(const FocusTarget &target, const QString &text, Completion done) {
    if (!m_keyEvents.isPostingPermitted())
        return done(
            {false, postingRefusal()});

    std::weak_ptr<char> alive = m_alive;
    // Terminals take Shift with the paste chord; Control+V alone would reach the shell.
    const KeyModifiers chord =
        target.element.terminal ? KeyModifiers::controlShift : KeyModifiers::control;
    std::shared_ptr<PreparedKeyPress> press = m_keyEvents.prepareKeyPress(KeySym::v, chord);
    if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
        return done({false, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s)});

    // A pending restore whose own text is still on the clipboard keeps what the user had
    // before the earlier paste.
    if (m_restorePending && m_savedChangeCount == m_pasteboard.changeCount())
        return pasteWith(target, press, text, done);

    // Reading another owner's clipboard is a round trip to it; the paste goes on when it
    // answers. Nothing has been changed yet, so an owner that does not answer costs this
    // text only (the caller keeps it in the received list).
    m_pasteboard.readItems([this, alive, target, press, text, done = std::move(done)](
                               std::optional<QList<PasteboardItem>> items) {
        if (alive.expired())
            return;
        if (!items)
            return done({false, L10n::text(u"无法准备剪贴板，请手动复制文字"_s)});
        // The user may have moved on while the owner answered.
        if (!sameProcess(m_workspace.frontmostApplication(), target.application))
            return done({false, L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s)});
        m_savedItems = std::move(*items);
        pasteWith(target, press, text, done);
    });
}

void TextInjector::pasteWith(const FocusTarget &target, std::shared_ptr<PreparedKeyPress> press,
                             const QString &text, const Completion &done) {
    m_pasteboard.clearContents();
    static const PasteboardItem dictationFormats{
        {passwordManagerHintFormat, QByteArrayLiteral("secret")}};
    if (!m_pasteboard.setString(text, dictationFormats)) {
        restoreClipboard();
        return done({false, L10n::text(u"无法准备剪贴板，请手动复制文字"_s)});
    }
    m_savedChangeCount = m_pasteboard.changeCount();
    m_restorePending = true;
    m_restoreToken = QUuid::createUuid();
    const QUuid token = m_restoreToken;

    // The chord goes out once the text is on the clipboard for the target to fetch.
    std::weak_ptr<char> alive = m_alive;
    m_pasteboard.whenWritten([this, alive, target, press, token, done](bool written) {
        if (alive.expired())
            return;
        if (!written) {
            // Put back what the text replaced, unless someone else (a Copy meanwhile) has
            // written since: theirs stays.
            restoreIfUnchanged(token);
            return done({false, L10n::text(u"无法准备剪贴板，请手动复制文字"_s)});
        }
        press->post();
        awaitFetch();
        m_restoreTimer =
            m_scheduler.schedule(restoreDelay, [this, token] { restoreIfUnchanged(token); });
        done({true, L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s,
                               {applicationName(target.application)})});
    });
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

void TextInjector::sendKey(RemoteKey key, Completion done) {
    if (deferUntilFetched([this, key, done] { sendKey(key, done); }))
        return;
    std::weak_ptr<char> alive = m_alive;
    inspectFocus([this, alive, key, done = std::move(done)](Inspection result) {
        if (alive.expired())
            return;
        if (const InputError *refusal = std::get_if<InputError>(&result))
            return done({false, refusal->localizedDescription()});
        const FocusTarget &target = std::get<FocusTarget>(result);

        std::unique_ptr<PreparedKeyPress> press =
            m_keyEvents.prepareKeyPress(keyCode(key), KeyModifiers::none);
        if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
            return done({false, L10n::text(u"无法发送按键，请检查输入焦点"_s)});
        // Asked only now, after the focus was compared again.
        if (!m_keyEvents.isPostingPermitted())
            return done(
                {false, postingRefusal()});

        press->post();
        done({true, L10n::text(u"已向 %@ 发出%@键"_s,
                               {applicationName(target.application), key.displayName()})});
    });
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

void TextInjector::awaitFetch() {
    m_awaitingFetch = true;
    const quint64 generation = ++m_fetchGeneration;
    std::weak_ptr<char> alive = m_alive;
    m_pasteboard.whenFetched([this, alive, generation] {
        if (!alive.expired())
            fetchSettled(generation);
    });
    if (m_awaitingFetch && generation == m_fetchGeneration)
        m_fetchTimer =
            m_scheduler.schedule(fetchWait, [this, generation] { fetchSettled(generation); });
}

void TextInjector::fetchSettled(quint64 generation) {
    if (!m_awaitingFetch || generation != m_fetchGeneration)
        return;
    m_awaitingFetch = false;
    // In order; each may post a paste of its own, after which the rest wait again.
    QList<std::function<void()>> waiting = std::move(m_afterFetch);
    m_afterFetch.clear();
    for (qsizetype i = 0; i < waiting.size(); ++i) {
        if (m_awaitingFetch) {
            m_afterFetch.append(waiting.mid(i));
            return;
        }
        waiting[i]();
    }
}

bool TextInjector::deferUntilFetched(std::function<void()> next) {
    if (!m_awaitingFetch)
        return false;
    m_afterFetch.append(std::move(next));
    return true;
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
