#include "FakeDesktop.h"

#include <utility>

using namespace Qt::StringLiterals;

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    m_log->append(u"workspace.frontmostApplication"_s);
    if (!nextFrontmost.isEmpty())
        return nextFrontmost.takeFirst();
    return frontmost;
}

bool FakeAccessibility::isProcessTrusted() {
    m_log->append(u"accessibility.isProcessTrusted"_s);
    return trusted;
}

Accessibility::TrustRequest FakeAccessibility::requestTrust() {
    m_log->append(u"accessibility.requestTrust"_s);
    if (requestAnswer == TrustRequest::enabled && requestGrantsTrust)
        trusted = true;
    return requestAnswer;
}

void FakeAccessibility::focusedElement(qint64 processId, FocusedElementHandler done) {
    m_log->append(u"accessibility.focusedElement "_s + QString::number(processId));
    if (holdAnswers)
        held.append(std::move(done));
    else
        done(element);
}

void FakeAccessibility::answerHeld() {
    const QList<FocusedElementHandler> handlers = std::exchange(held, {});
    for (const FocusedElementHandler &handler : handlers)
        handler(element);
}

void FakeSecureInput::isEnabled(Handler done) {
    m_log->append(u"secureInput.isEnabled"_s);
    done(enabled);
}

class FakeKeyPress final : public PreparedKeyPress {
public:
    FakeKeyPress(FakeKeyEvents *owner, FakeKeyEvents::Press press)
        : m_owner(owner)
        , m_press(press) {}
    ~FakeKeyPress() override { ++m_owner->released; }
    void post() override {
        m_owner->m_log->append(u"keys.post "_s + FakeKeyEvents::describe(m_press));
        m_owner->posted.append(m_press);
    }

private:
    FakeKeyEvents *m_owner;
    FakeKeyEvents::Press m_press;
};

bool FakeKeyEvents::isPostingPermitted() {
    m_log->append(u"keys.isPostingPermitted"_s);
    return permitted;
}

std::unique_ptr<PreparedKeyPress> FakeKeyEvents::prepareKeyPress(quint32 keysym,
                                                                 KeyModifiers modifiers) {
    const Press press{keysym, modifiers};
    m_log->append(u"keys.prepare "_s + describe(press));
    prepared.append(press);
    if (prepareFails)
        return nullptr;
    return std::make_unique<FakeKeyPress>(this, press);
}

QString FakeKeyEvents::describe(const Press &press) {
    QString modifiers;
    switch (press.modifiers) {
    case KeyModifiers::none:
        modifiers = u"none"_s;
        break;
    case KeyModifiers::control:
        modifiers = u"control"_s;
        break;
    case KeyModifiers::controlShift:
        modifiers = u"control+shift"_s;
        break;
    }
    return u"0x"_s + QString::number(press.keysym, 16) + u' ' + modifiers;
}

void FakePasteboard::readItems(ItemsHandler done) {
    m_log->append(u"pasteboard.items"_s);
    if (holdReads) {
        held.append(std::move(done));
        return;
    }
    if (ownerSilent)
        return done(std::nullopt);
    done(content);
}

void FakePasteboard::answerHeld() {
    const QList<ItemsHandler> handlers = std::exchange(held, {});
    for (const ItemsHandler &handler : handlers)
        handler(ownerSilent ? std::nullopt : std::optional(content));
}

void FakePasteboard::clearContents() {
    m_log->append(u"pasteboard.clearContents"_s);
    content.clear();
    ++count;
}

bool FakePasteboard::setString(const QString &text, const PasteboardItem &extra) {
    m_log->append(u"pasteboard.setString"_s);
    strings.append(text);
    extraFormats.append(extra);
    if (setStringFails)
        return false;
    PasteboardItem item = extra;
    item.insert(plainText, text.toUtf8());
    content = {item};
    ++count;
    return true;
}

void FakePasteboard::writeItems(const QList<PasteboardItem> &items) {
    m_log->append(u"pasteboard.writeItems "_s + QString::number(items.size()));
    content = items;
    ++count;
}

void FakePasteboard::externalWrite(const QList<PasteboardItem> &items) {
    content = items;
    ++count;
}

QStringList FakeDesktop::logOf(const QString &prefix) const {
    QStringList entries;
    for (const QString &entry : log)
        if (entry.startsWith(prefix))
            entries.append(entry);
    return entries;
}
