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

TextInjector::~TextInjector() {
    // Deliveries still under way end here without an answer: their steps come back empty and
    // return, and nobody hears of them.
    m_alive.reset();
    for (const std::shared_ptr<Delivery> &delivery : std::exchange(m_deliveries, {}))
        delivery->abandon();
}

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

void TextInjector::run(DeliveryOutcome refusal, Completion done,
                       const std::function<Steps(Delivery &delivery)> &steps) {
    auto delivery = std::make_shared<Delivery>(m_scheduler, std::move(refusal), std::move(done));
    m_deliveries.push_back(delivery);
    steps(*delivery).then([this, alive = std::weak_ptr<char>(m_alive),
                           delivery](DeliveryOutcome outcome) {
        if (alive.expired())
            return;
        std::erase(m_deliveries, delivery);
        delivery->finish(std::move(outcome));
        if (!alive.expired())
            restoreIfDue();
    });
}

void TextInjector::inspectFocus(InspectionHandler done) {
    // On its own, an inspection has the bound of a delivery too.
    auto delivery = std::make_shared<Delivery>(m_scheduler, DeliveryOutcome{}, Completion{});
    m_deliveries.push_back(delivery);
    inspect(*delivery).then([this, alive = std::weak_ptr<char>(m_alive), delivery,
                             done = std::move(done)](std::optional<Inspection> result) {
        if (alive.expired())
            return;
        std::erase(m_deliveries, delivery);
        delivery->finish({});
        restoreIfDue();
        done(result ? std::move(*result)
                    : Inspection(InputError(
                          L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s))));
    });
}

// Trust, secure input, the frontmost application and its focused element, in this order; the
// first that fails refuses.
QCoro::Task<std::optional<TextInjector::Inspection>> TextInjector::inspect(Delivery &delivery,
                                                                           bool forText) {
    if (!m_accessibility.isProcessTrusted())
        co_return Inspection(InputError(L10n::text(u"Mac 尚未授予辅助功能权限"_s)));

    const std::optional<bool> secure = co_await delivery.ask<bool>(
        [this](std::function<void(bool)> done) { m_secureInput.isEnabled(std::move(done)); });
    if (!secure)
        co_return std::nullopt;
    if (*secure)
        co_return Inspection(
            InputError(L10n::text(u"当前启用了安全键盘输入，请切换到普通输入框"_s)));

    const std::optional<bool> refreshed =
        co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
            m_workspace.refresh([done = std::move(done)] { done(true); });
        });
    if (!refreshed)
        co_return std::nullopt;
    std::optional<RunningApplication> application = m_workspace.frontmostApplication();
    if (!application || application->processId == m_workspace.ownProcessId())
        co_return Inspection(
            InputError(L10n::text(u"请先在其他 Mac App 中点选输入框，再从手机操作"_s)));

    using Element = std::optional<FocusedElement>;
    const std::optional<Element> element = co_await delivery.ask<Element>(
        [this, pid = application->processId](std::function<void(Element)> done) {
            m_accessibility.focusedElement(pid, std::move(done));
        });
    if (!element)
        co_return std::nullopt;
    if (!*element)
        co_return Inspection(
            InputError(L10n::text(u"无法读取当前输入框；请启用辅助功能，或手动复制文字"_s)));
    if ((*element)->subrole == u"AXSecureTextField"_s)
        co_return Inspection(InputError(L10n::text(u"不操作密码框，请选择普通输入框"_s)));
    if (!(*element)->selectedTextSettable && !isTextRole((*element)->role)) {
        // Clicking again cannot help where the application shows its field to nobody.
        if ((*element)->drawnByApplication)
            co_return Inspection(InputError(
                forText ? L10n::text(u"%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中"_s,
                                     {applicationName(*application)})
                        : L10n::text(u"%@ 不让 Quillcast 看到它的输入框，无法发送按键"_s,
                                     {applicationName(*application)})));
        co_return Inspection(
            InputError(L10n::text(u"当前焦点不是可识别的文本输入框，请先点击输入框"_s)));
    }
    co_return Inspection(FocusTarget{std::move(*application), std::move(**element)});
}

void TextInjector::enterText(const QString &text, Completion done) {
    run({false, focusChangedText()}, std::move(done),
        [this, text](Delivery &delivery) { return textSteps(delivery, text, true); });
}

void TextInjector::paste(const QString &text, Completion done) {
    run({false, focusChangedText()}, std::move(done),
        [this, text](Delivery &delivery) { return textSteps(delivery, text, false); });
}

TextInjector::Steps TextInjector::textSteps(Delivery &delivery, QString text, bool mayInsert) {
    // A paste just posted may not have been fetched by its target yet.
    const std::optional<bool> settled = co_await delivery.ask<bool>(
        [this](std::function<void(bool)> done) { whenFetchSettled(std::move(done)); });
    if (!settled)
        co_return {};
    // Nor may the clipboard's restore have given back the focus that it borrowed: the
    // inspection would find nobody in front. Whether it came back, the inspection tells.
    if (!co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
            m_pasteboard.whenFocusReturned(std::move(done));
        }))
        co_return {};
    std::optional<Inspection> inspection = co_await inspect(delivery);
    if (!inspection)
        co_return {};
    if (const InputError *refusal = std::get_if<InputError>(&*inspection))
        co_return DeliveryOutcome{false, refusal->localizedDescription()};
    FocusTarget target = std::get<FocusTarget>(std::move(*inspection));
    // A terminal's text is its output, not an editable buffer: it takes the paste chord.
    const FocusedElement &element = target.element;
    if (mayInsert && m_editableText && element.selectedTextSettable && !element.terminal &&
        !element.address.isNull() && !m_ignoresInsertion.contains(target.application.processId))
        co_return co_await insertSteps(delivery, std::move(target), std::move(text));
    co_return co_await pasteSteps(delivery, std::move(target), std::move(text));
}

TextInjector::Steps TextInjector::insertSteps(Delivery &delivery, FocusTarget target,
                                              QString text) {
    using Change = EditableText::Change;
    const ElementAddress address = target.element.address;
    using State = std::optional<EditableTextState>;
    const std::optional<State> state =
        co_await delivery.ask<State>([this, &address](std::function<void(State)> done) {
            m_editableText->readState(address, std::move(done));
        });
    if (!state)
        co_return {};
    // The user may have moved on while the field answered.
    if (!*state || !m_editableText ||
        !sameProcess(m_workspace.frontmostApplication(), target.application))
        co_return DeliveryOutcome{false, focusChangedText()};

    const qint64 selectionStart = std::min((*state)->selectionStart, (*state)->selectionEnd);
    const qint64 selectionEnd = std::max((*state)->selectionStart, (*state)->selectionEnd);
    const bool replacesSelection = selectionStart >= 0 && selectionEnd > selectionStart;
    // A caret that the field does not tell (or that lies outside its text) means its end.
    qint64 offset = (*state)->caret;
    if (offset < 0 || offset > (*state)->characterCount)
        offset = (*state)->characterCount;
    if (replacesSelection)
        offset = selectionStart;
    const TextCounting counting = (*state)->counting;

    if (replacesSelection) {
        const std::optional<Change> deleted = co_await delivery.ask<Change>(
            [this, &address, &selectionStart, &selectionEnd](std::function<void(Change)> done) {
                m_editableText->deleteText(address, selectionStart, selectionEnd,
                                           std::move(done));
            });
        if (!deleted)
            co_return {};
        // The dictation itself has not gone out: the phone may send it again.
        if (*deleted != Change::done || !m_editableText)
            co_return DeliveryOutcome{false, focusChangedText()};
    }

    // From here on the field may hold the text, whatever it answers or fails to.
    delivery.commit({true, L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s,
                                      {applicationName(target.application)})});
    const std::optional<Change> inserted = co_await delivery.ask<Change>(
        [this, &address, &offset, &text, &counting](std::function<void(Change)> done) {
            m_editableText->insertText(address, offset, text, lengthIn(counting, text),
                                       std::move(done));
        });
    if (!inserted)
        co_return {};
    const DeliveryOutcome unknown{true, L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s,
                                                   {applicationName(target.application)})};
    switch (*inserted) {
    case Change::refused:
        co_return DeliveryOutcome{false, focusChangedText()};
    case Change::unanswered:
        co_return unknown;
    case Change::done:
        break;
    }

    // A field may answer yes and change nothing (Firefox on Wayland): read it back. The count
    // decides (GTK 4 gives no text, and leaves the caret before the insertion); a field that
    // applies the change a moment later is given that moment.
    const qint64 countBefore =
        (*state)->characterCount - (replacesSelection ? selectionEnd - selectionStart : 0);
    bool changed = text.isEmpty();
    for (int read = 0; read < 2 && !changed; ++read) {
        if (read > 0) {
            const std::optional<bool> waited =
                co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
                    m_readBackTimer = m_scheduler.schedule(
                        readBackDelay, [done = std::move(done)] { done(true); });
                });
            if (!waited)
                co_return {};
        }
        const std::optional<State> after =
            co_await delivery.ask<State>([this, &address](std::function<void(State)> done) {
                if (!m_editableText)
                    return done(std::nullopt);
                m_editableText->readState(address, std::move(done));
            });
        if (!after)
            co_return {};
        // A field that no longer answers cannot tell: the text may be in.
        if (!*after)
            co_return unknown;
        // Grown, not merely changed: a key or a paste of an earlier delivery that the field
        // takes only now (the compositor's keys arrive later) is no sign of this text.
        changed = (*after)->characterCount > countBefore;
    }
    if (!changed) {
        // Nothing arrived: the clipboard and the paste chord, where the same field still has
        // the focus; else the text waits in the received list.
        using Element = std::optional<FocusedElement>;
        const std::optional<Element> now = co_await delivery.ask<Element>(
            [this, pid = target.application.processId](std::function<void(Element)> done) {
                m_accessibility.focusedElement(pid, std::move(done));
            });
        if (!now)
            co_return {};
        if (*now && (*now)->address == address &&
            sameProcess(m_workspace.frontmostApplication(), target.application)) {
            // It will say yes and do nothing again: its next texts go by the paste at once,
            // with no read-back that a key it takes late could fool.
            m_ignoresInsertion.insert(target.application.processId);
            co_return co_await pasteSteps(delivery, std::move(target), std::move(text));
        }
        co_return DeliveryOutcome{
            false, L10n::text(u"%@ 没有接受输入的文字；文字已保存在接收列表中"_s,
                              {applicationName(target.application)})};
    }

    delivery.commit({true, insertedText(target)});
    if (!m_editableText)
        co_return DeliveryOutcome{true, insertedText(target)};
    // Toolkits leave the caret before the insertion or at the end of the field: put it after
    // the text, where typing would have left it. The text is in even when that fails.
    const qint64 caret = offset + offsetsIn(counting, text);
    co_await delivery.ask<Change>([this, &address, &caret](std::function<void(Change)> done) {
        m_editableText->setCaretOffset(address, caret, std::move(done));
    });
    co_return DeliveryOutcome{true, insertedText(target)};
}

qint64 TextInjector::sizeIn(TextCounting::Unit unit, const QString &text) {
    switch (unit) {
    case TextCounting::Unit::utf8Bytes:
        return text.toUtf8().size();
    case TextCounting::Unit::codePoints: {
        // A surrogate pair is one character.
        qint64 characters = 0;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (!text.at(i).isLowSurrogate() || i == 0 || !text.at(i - 1).isHighSurrogate())
                ++characters;
        return characters;
    }
    case TextCounting::Unit::utf16Units:
        return text.size();
    }
    Q_UNREACHABLE();
    return text.size();
}

qint64 TextInjector::lengthIn(TextCounting counting, const QString &text) {
    return sizeIn(counting.length, text);
}

qint64 TextInjector::offsetsIn(TextCounting counting, const QString &text) {
    return sizeIn(counting.offsets, text);
}

TextInjector::Steps TextInjector::pasteSteps(Delivery &delivery, FocusTarget target,
                                             QString text) {
    if (!m_keyEvents.isPostingPermitted())
        co_return DeliveryOutcome{false, postingRefusal()};
    // Terminals take Shift with the paste chord; Control+V alone would reach the shell.
    const KeyModifiers chord =
        target.element.terminal ? KeyModifiers::controlShift : KeyModifiers::control;
    std::shared_ptr<PreparedKeyPress> press = m_keyEvents.prepareKeyPress(KeySym::v, chord);
    if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
        co_return DeliveryOutcome{false, focusChangedText()};

    // The field's count before the chord tells the restore when the pasted text has shown.
    // Read beside the clipboard's save, so that the chord never waits for it; an answer that
    // comes after the chord could already count the text, and is not used.
    auto countBefore = std::make_shared<std::optional<qint64>>();
    auto countOpen = std::make_shared<bool>(true);
    if (m_editableText && !target.element.address.isNull())
        m_editableText->readState(
            target.element.address,
            [countBefore, countOpen](std::optional<EditableTextState> state) {
                if (*countOpen && state)
                    *countBefore = state->characterCount;
            });

    // A pending restore whose own text is still on the clipboard keeps what the user had
    // before the earlier paste. Otherwise the content is saved first: reading another owner's
    // clipboard is a round trip to it, and nothing has been changed yet, so an owner that
    // does not answer costs this text only (the caller keeps it in the received list).
    if (!(m_restorePending && m_savedChangeCount == m_pasteboard.changeCount())) {
        using Items = std::optional<QList<PasteboardItem>>;
        const std::optional<Items> items =
            co_await delivery.ask<Items>([this](std::function<void(Items)> done) {
                m_pasteboard.readItems(std::move(done));
            });
        if (!items)
            co_return {};
        if (!*items)
            co_return DeliveryOutcome{false, clipboardRefusedText()};
        // The user may have moved on while the owner answered.
        if (!sameProcess(m_workspace.frontmostApplication(), target.application))
            co_return DeliveryOutcome{false, focusChangedText()};
        // A clipboard manager that took our last text over (it serves a copy of what it saw)
        // has not replaced what the user had before: that is still what comes back.
        if (!(m_restorePending && holdsOnly(**items, m_pastedText)))
            m_savedItems = std::move(**items);
    }

    m_pasteboard.clearContents();
    static const PasteboardItem dictationFormats{
        {passwordManagerHintFormat, QByteArrayLiteral("secret")}};
    if (!m_pasteboard.setString(text, dictationFormats)) {
        restoreClipboard();
        co_return DeliveryOutcome{false, clipboardRefusedText()};
    }
    m_savedChangeCount = m_pasteboard.changeCount();
    m_restorePending = true;
    m_pastedText = text;
    m_restoreToken = QUuid::createUuid();
    const QUuid token = m_restoreToken;

    // The chord goes out once the text is on the clipboard for the target to fetch.
    const std::optional<bool> written = co_await delivery.ask<bool>(
        [this](std::function<void(bool)> done) { m_pasteboard.whenWritten(std::move(done)); });
    if (!written || !*written) {
        // Put back what the text replaced, unless someone else (a Copy meanwhile) has
        // written since: theirs stays.
        restoreIfUnchanged(token);
        if (!written)
            co_return {};
        co_return DeliveryOutcome{false, clipboardRefusedText()};
    }

    // A terminal may enable its paste only once it has heard our formats (GNOME Terminal):
    // the chord waits for that answer, within a bound (a target that never asks still gets
    // the chord). One known to ask only once the chord is in would wait out the whole bound.
    // Another application's request (a clipboard manager's) is not the target's.
    bool heard = true;
    if (target.element.terminal && !asksAfterChord(target.application)) {
        const std::optional<bool> offered =
            co_await delivery.ask<bool>([this, &target](std::function<void(bool)> done) {
                m_offerTimer = m_scheduler.schedule(offerWait, [done] { done(false); });
                m_pasteboard.whenOffered(target.application.processId,
                                         [done] { done(true); });
            });
        m_offerTimer.reset();
        if (!offered) {
            restoreIfUnchanged(token);
            co_return {};
        }
        heard = *offered;
    }

    // Our own write borrowed the focus to reach the clipboard: a chord posted before the
    // target has it back reaches nobody, and the receipt would say it was sent.
    const std::optional<bool> returned =
        co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
            m_pasteboard.whenFocusReturned(std::move(done));
        });
    if (!returned || !*returned ||
        !sameProcess(m_workspace.frontmostApplication(), target.application)) {
        restoreIfUnchanged(token);
        if (!returned)
            co_return {};
        co_return DeliveryOutcome{false, focusChangedText()};
    }

    delivery.commit({true, L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s,
                                      {applicationName(target.application)})});
    *countOpen = false;
    std::optional<PastedInto> into;
    if (*countBefore)
        into = PastedInto{token, target.element.address, **countBefore};
    const std::optional<bool> posted = co_await delivery.ask<bool>(
        [this, &press, &token, &into](std::function<void(bool)> done) {
            press->post(std::move(done));
            chordPosted(token, std::move(into));
        });
    if (!posted)
        co_return {};
    if (!*posted)
        co_return DeliveryOutcome{false, postingRefusal()};
    if (!heard) {
        // A terminal that had not heard our formats may have ignored the chord: only its
        // fetch of the text tells that it took it.
        const std::optional<bool> fetched =
            co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
                m_offerTimer = m_scheduler.schedule(fetchWait, [done] { done(false); });
                m_pasteboard.whenFetched([done] { done(true); });
            });
        m_offerTimer.reset();
        if (!fetched)
            co_return {};
        if (!*fetched)
            co_return DeliveryOutcome{true,
                                      L10n::text(u"%@ 没有及时回应，文字可能已输入，请查看光标处"_s,
                                                 {applicationName(target.application)})};
    }
    co_return DeliveryOutcome{true, pastedText(target)};
}

// The chord is out: the next delivery waits for the target to fetch the text, and the
// clipboard comes back later.
void TextInjector::chordPosted(const QUuid &token, std::optional<PastedInto> into) {
    m_pastedInto = std::move(into);
    m_shownLimitTimer.reset();
    awaitFetch();
    if (!m_pastedInto) {
        m_restoreTimer = m_scheduler.schedule(restoreDelay, [this, token] { restoreDue(token); });
        return;
    }
    // A text that never shows gets the user's clipboard back all the same, later.
    m_shownLimitTimer = m_scheduler.schedule(shownWait, [this, token] { restoreDue(token); });
    m_restoreTimer =
        m_scheduler.schedule(restoreDelay, [this, token] { restoreWhenShown(token); });
}

void TextInjector::restoreWhenShown(const QUuid &token) {
    if (!m_pastedInto || m_pastedInto->token != token)
        return; // settled already
    if (token != m_restoreToken) {
        m_pastedInto.reset();
        m_shownLimitTimer.reset();
        return;
    }
    // Someone else has written meanwhile: nothing of ours left to read.
    if (!m_editableText || !m_restorePending || m_savedChangeCount != m_pasteboard.changeCount())
        return restoreDue(token);
    readPasted([this, token](bool settled) {
        if (!m_pastedInto || m_pastedInto->token != token)
            return; // settled meanwhile
        if (settled)
            return restoreDue(token);
        m_restoreTimer =
            m_scheduler.schedule(shownCheckInterval, [this, token] { restoreWhenShown(token); });
    });
}

void TextInjector::readPasted(std::function<void(bool)> done) {
    if (!m_pastedInto || m_pastedInto->shown || !m_editableText)
        return done(true);
    m_editableText->readState(
        m_pastedInto->address, [this, alive = std::weak_ptr<char>(m_alive),
                                token = m_pastedInto->token,
                                done = std::move(done)](std::optional<EditableTextState> state) {
            if (alive.expired())
                return;
            if (!m_pastedInto || m_pastedInto->token != token)
                return done(true);
            // A field no longer read (gone) cannot tell: nothing more to wait for. A BackSpace
            // taken before the text only makes the wait longer; a Return must not end it.
            if (!state ||
                state->characterCount > m_pastedInto->countBefore + m_pastedInto->keysAfter)
                m_pastedInto->shown = true;
            done(m_pastedInto->shown);
        });
}

void TextInjector::restoreDue(const QUuid &token) {
    if (m_pastedInto && m_pastedInto->token == token) {
        m_pastedInto.reset();
        m_shownLimitTimer.reset();
    }
    // Not in the middle of a delivery: putting the clipboard back may borrow the focus that
    // the delivery's key is on its way to.
    if (!m_deliveries.empty()) {
        m_restoreAfterDelivery = token;
        return;
    }
    restoreAfterDelay(token);
}

void TextInjector::restoreIfDue() {
    if (m_deliveries.empty() && m_restoreAfterDelivery)
        restoreAfterDelay(*std::exchange(m_restoreAfterDelivery, std::nullopt));
}

void TextInjector::restoreAfterDelay(const QUuid &token) {
    if (token != m_restoreToken || !m_restorePending ||
        m_savedChangeCount == m_pasteboard.changeCount())
        return restoreIfUnchanged(token);
    // Written since: a Copy of the user's stays, but a clipboard manager serving our text
    // again is no Copy (clipman takes every new text over with a copy of its own).
    const qint64 count = m_pasteboard.changeCount();
    m_pasteboard.readItems([this, alive = std::weak_ptr<char>(m_alive), token,
                            count](std::optional<QList<PasteboardItem>> items) {
        if (alive.expired() || token != m_restoreToken)
            return;
        // A delivery that began meanwhile goes first, as for the timer.
        if (!m_deliveries.empty()) {
            m_restoreAfterDelivery = token;
            return;
        }
        if (m_restorePending && items && count == m_pasteboard.changeCount() &&
            holdsOnly(*items, m_pastedText))
            restoreClipboard();
        else
            clearSavedState();
    });
}

bool TextInjector::asksAfterChord(const RunningApplication &application) {
    // xfce4-terminal asks for the formats and the text together, on the chord. Told by its
    // window class: a paste that worked without the request proves nothing (GNOME Terminal,
    // asking late on a loaded machine, may still paste that once, and not the next time).
    return application.windowClass == u"xfce4-terminal"_s;
}

bool TextInjector::holdsOnly(const QList<PasteboardItem> &items, const QString &text) {
    if (items.size() != 1)
        return false;
    // clipman keeps a text without its line break at the end.
    const QByteArray bytes = text.toUtf8().trimmed();
    bool found = false;
    for (auto it = items.first().cbegin(); it != items.first().cend(); ++it) {
        if (it.key() == passwordManagerHintFormat)
            continue;
        const bool isText = it.key().startsWith(u"text/plain"_s) || it.key() == u"UTF8_STRING"_s ||
                            it.key() == u"STRING"_s || it.key() == u"TEXT"_s;
        if (!isText || it.value().trimmed() != bytes)
            return false;
        found = true;
    }
    return found;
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
    run({false, L10n::text(u"无法发送按键，请检查输入焦点"_s)}, std::move(done),
        [this, key](Delivery &delivery) { return keySteps(delivery, key); });
}

TextInjector::Steps TextInjector::keySteps(Delivery &delivery, RemoteKey key) {
    // A key pressed before the text of the last paste arrives would act before it.
    const std::optional<bool> settled = co_await delivery.ask<bool>(
        [this](std::function<void(bool)> done) { whenFetchSettled(std::move(done)); });
    if (!settled)
        co_return {};
    // A key posted while a clipboard tool of ours holds the focus reaches nobody. Whether the
    // focus came back, the inspection tells.
    if (!co_await delivery.ask<bool>([this](std::function<void(bool)> done) {
            m_pasteboard.whenFocusReturned(std::move(done));
        }))
        co_return {};
    std::optional<Inspection> inspection = co_await inspect(delivery, false);
    if (!inspection)
        co_return {};
    if (const InputError *refusal = std::get_if<InputError>(&*inspection))
        co_return DeliveryOutcome{false, refusal->localizedDescription()};
    const FocusTarget target = std::get<FocusTarget>(std::move(*inspection));

    std::shared_ptr<PreparedKeyPress> press =
        m_keyEvents.prepareKeyPress(keyCode(key), KeyModifiers::none);
    if (!press || !sameProcess(m_workspace.frontmostApplication(), target.application))
        co_return DeliveryOutcome{false, L10n::text(u"无法发送按键，请检查输入焦点"_s)};
    // Asked only now, after the focus was compared again.
    if (!m_keyEvents.isPostingPermitted())
        co_return DeliveryOutcome{false, postingRefusal()};

    delivery.commit({true, L10n::text(u"%@ 没有及时回应，%@键可能已按下，请查看后再操作"_s,
                                      {applicationName(target.application), key.displayName()})});
    // Not to be taken for the pasted text showing.
    if (m_pastedInto && (key.value() == RemoteKey::enter || key.value() == RemoteKey::delete_))
        ++m_pastedInto->keysAfter;
    // Answered once the press is out, not when it was merely handed over.
    const std::optional<bool> posted = co_await delivery.ask<bool>(
        [&press](std::function<void(bool)> done) { press->post(std::move(done)); });
    if (!posted)
        co_return {};
    if (!*posted)
        co_return DeliveryOutcome{false, postingRefusal()};
    co_return DeliveryOutcome{true, L10n::text(u"已向 %@ 发出%@键"_s, {applicationName(target.application),
                                                                  key.displayName()})};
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
    listenForFetch(generation);
    if (!m_awaitingFetch || generation != m_fetchGeneration)
        return;
    m_fetchTimer =
        m_scheduler.schedule(fetchWait, [this, generation] { fetchWaitOver(generation); });
    m_fetchLimitTimer =
        m_scheduler.schedule(fetchLimit, [this, generation] { fetchSettled(generation); });
}

void TextInjector::fetchWaitOver(quint64 generation) {
    if (!m_pastedInto || m_pastedInto->shown || !m_editableText)
        return fetchSettled(generation);
    m_fetchLimitTimer = m_scheduler.schedule(fetchShownLimit - fetchWait, [this, generation] {
        fetchSettled(generation);
    });
    fetchWhenShown(generation);
}

void TextInjector::fetchWhenShown(quint64 generation) {
    readPasted([this, generation](bool settled) {
        if (!m_awaitingFetch || generation != m_fetchGeneration)
            return;
        if (settled)
            return fetchSettled(generation);
        m_fetchTimer = m_scheduler.schedule(shownCheckInterval,
                                            [this, generation] { fetchWhenShown(generation); });
    });
}

// A target may read the content more than once for one paste (Chromium reads it twice, then
// checks that it did not change) and drops the paste when it changes in between: the next
// delivery waits until the reads have stopped for a moment. A pasteboard that answers at once
// cannot see reads at all: nothing to wait for.
void TextInjector::listenForFetch(quint64 generation) {
    std::weak_ptr<char> alive = m_alive;
    auto asking = std::make_shared<bool>(true);
    m_pasteboard.whenFetched([this, alive, generation, asking] {
        if (alive.expired() || !m_awaitingFetch || generation != m_fetchGeneration)
            return;
        if (*asking)
            return fetchSettled(generation);
        m_fetchTimer =
            m_scheduler.schedule(fetchQuiet, [this, generation] { fetchSettled(generation); });
        listenForFetch(generation);
    });
    *asking = false;
}

void TextInjector::fetchSettled(quint64 generation) {
    if (!m_awaitingFetch || generation != m_fetchGeneration)
        return;
    m_awaitingFetch = false;
    m_fetchTimer.reset();
    m_fetchLimitTimer.reset();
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

void TextInjector::whenFetchSettled(std::function<void(bool)> done) {
    if (!m_awaitingFetch)
        return done(true);
    m_afterFetch.append([done = std::move(done)] { done(true); });
}

void TextInjector::clearSavedState() {
    m_savedItems.reset();
    m_pastedText.clear();
    m_savedChangeCount = 0;
    m_restorePending = false;
}

QString TextInjector::pastedText(const FocusTarget &target) {
    return L10n::text(u"已向 %@ 发出粘贴；请确认文字已出现在光标处"_s,
                      {applicationName(target.application)});
}

QString TextInjector::insertedText(const FocusTarget &target) {
    return L10n::text(u"已在 %@ 的光标处输入文字"_s, {applicationName(target.application)});
}

QString TextInjector::focusChangedText() {
    return L10n::text(u"无法准备粘贴，或输入焦点已变化，请重试"_s);
}

QString TextInjector::clipboardRefusedText() {
    return L10n::text(u"无法准备剪贴板，请手动复制文字"_s);
}

QString TextInjector::applicationName(const RunningApplication &application) {
    // An empty name is no name: the message would otherwise name nobody.
    if (application.localizedName && !application.localizedName->isEmpty())
        return *application.localizedName;
    return L10n::text(u"当前 App"_s);
}
