/*
 * Answers the desktop ports from fields that a test sets beforehand. Calls that are logged are
 * logged on entry, so a refused or held call still shows in its place. Asynchronous calls complete
 * before they return unless a hold flag is set; their handlers then wait in a list until the test
 * releases them. A release empties the list before running the handlers, so one that asks again
 * while the flag is set waits for the next release.
 */
#include "FakeDesktop.h"

#include <utility>

using namespace Qt::StringLiterals;

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    m_log->append(u"workspace.frontmostApplication"_s);
    // An entry may itself be nullopt, which answers that one call with no application.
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
    // Both conditions are needed: with requestGrantsTrust off, a request can answer enabled while
    // trusted stays as it was.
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

// The element is read at the release, so a test can change it while requests wait.
void FakeAccessibility::answerHeld() {
    const QList<FocusedElementHandler> handlers = std::exchange(held, {});
    for (const FocusedElementHandler &handler : handlers)
        handler(element);
}

void FakeSecureInput::isEnabled(Handler done) {
    m_log->append(u"secureInput.isEnabled"_s);
    done(enabled);
}

// Reports back to the FakeKeyEvents that prepared it, even from its destructor, so that owner must
// outlive it.
class FakeKeyPress final : public PreparedKeyPress {
public:
    FakeKeyPress(FakeKeyEvents *owner, FakeKeyEvents::Press press)
        : m_owner(owner)
        , m_press(press) {}
    ~FakeKeyPress() override { ++m_owner->released; }
    using PreparedKeyPress::post;
    // Logged and added to posted before the outcome is known, so posted lists attempts, including
    // dropped ones.
    void post(PostedHandler done) override {
        m_owner->m_log->append(u"keys.post "_s + FakeKeyEvents::describe(m_press));
        m_owner->posted.append(m_press);
        // Holding comes before dropping: a held post gets the result passed to answerHeldPosts,
        // whatever postsDropped says.
        if (m_owner->holdPosts)
            return m_owner->heldPosts.append(std::move(done));
        done(!m_owner->postsDropped);
    }

private:
    FakeKeyEvents *m_owner;
    FakeKeyEvents::Press m_press;
};

void FakeKeyEvents::answerHeldPosts(bool posted) {
    const QList<PreparedKeyPress::PostedHandler> waiting = std::exchange(heldPosts, {});
    for (const PreparedKeyPress::PostedHandler &done : waiting)
        done(posted);
}

bool FakeKeyEvents::isPostingPermitted() {
    m_log->append(u"keys.isPostingPermitted"_s);
    return permitted;
}

std::unique_ptr<PreparedKeyPress> FakeKeyEvents::prepareKeyPress(quint32 keysym,
                                                                 KeyModifiers modifiers) {
    const Press press{keysym, modifiers};
    m_log->append(u"keys.prepare "_s + describe(press));
    // Recorded before the failure check, so a test also sees the presses that could not be
    // prepared; the caller gets null for those.
    prepared.append(press);
    if (prepareFails)
        return nullptr;
    return std::make_unique<FakeKeyPress>(this, press);
}

// Keysym 118 with control gives "0x76 control": lower-case hex without padding, the form in which
// presses appear in the log.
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
    // Holding is checked first, so for a held read it is the value of ownerSilent at the release
    // that counts.
    if (holdReads) {
        held.append(std::move(done));
        return;
    }
    // nullopt stands for an owner that did not answer; an empty clipboard is an empty list
    // instead.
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
    // Clearing counts as a change of its own: a clear followed by a successful setString takes
    // count from 7 to 9.
    ++count;
}

bool FakePasteboard::setString(const QString &text, const PasteboardItem &extra) {
    m_log->append(u"pasteboard.setString"_s);
    // The arguments are kept before the failure check; a failing call leaves content, count and
    // focus untouched.
    strings.append(text);
    extraFormats.append(extra);
    if (setStringFails)
        return false;
    PasteboardItem item = extra;
    item.insert(plainText, text.toUtf8());
    content = {item};
    ++count;
    // Once borrowed, the focus stays so until returnFocus, even if writesBorrowFocus is switched
    // off meanwhile.
    focusBorrowed = focusBorrowed || writesBorrowFocus;
    return true;
}

void FakePasteboard::writeItems(const QList<PasteboardItem> &items) {
    m_log->append(u"pasteboard.writeItems "_s + QString::number(items.size()));
    content = items;
    ++count;
    focusBorrowed = focusBorrowed || writesBorrowFocus;
}

void FakePasteboard::whenFocusReturned(std::function<void(bool)> done) {
    if (!focusBorrowed)
        return done(true);
    focusWaiters.append(std::move(done));
}

void FakePasteboard::returnFocus(bool returned) {
    // Cleared before the waiters run, so one that asks again is answered at once and not queued.
    focusBorrowed = false;
    const QList<std::function<void(bool)>> waiters = std::exchange(focusWaiters, {});
    for (const auto &waiter : waiters)
        waiter(returned);
}

void FakePasteboard::whenWritten(std::function<void(bool)> done) {
    done(!writeNotTaken);
}

void FakePasteboard::whenFetched(std::function<void()> done) {
    if (!holdFetches)
        return done();
    fetchWaiters.append(std::move(done));
}

void FakePasteboard::fetch() {
    const QList<std::function<void()>> waiters = std::move(fetchWaiters);
    // A moved-from list has no promised content, so it is emptied explicitly before a waiter can
    // add to it.
    fetchWaiters.clear();
    for (const auto &waiter : waiters)
        waiter();
}

void FakePasteboard::whenOffered(qint64 processId, std::function<void()> done) {
    // The process is noted even when the waiter is told at once.
    offerProcesses << processId;
    if (!holdOffers)
        return done();
    offerWaiters.append(std::move(done));
}

void FakePasteboard::offer() {
    const QList<std::function<void()>> waiters = std::exchange(offerWaiters, {});
    for (const auto &waiter : waiters)
        waiter();
}

// Not logged, since it is no call of the code under test; that code can notice it through count
// and content.
void FakePasteboard::externalWrite(const QList<PasteboardItem> &items) {
    content = items;
    ++count;
}

// The one gate for all field calls. They write their log entry and lastElement before it, so
// holding delays only the work and the answer.
void FakeEditableText::run(std::function<void()> call) {
    if (holdCalls)
        held.append(std::move(call));
    else
        call();
}

void FakeEditableText::answerHeld() {
    const QList<std::function<void()>> calls = std::exchange(held, {});
    for (const std::function<void()> &call : calls)
        call();
}

// Turns an offset of the field into a QString index, kept within the text. When counting
// characters in "a😀b", offset 2 gives index 3, because the emoji takes two UTF-16 units.
qsizetype FakeEditableText::indexOf(qint64 offset) const {
    if (counting.offsets == TextCounting::Unit::utf16Units)
        return qBound<qsizetype>(0, offset, text.size());
    qsizetype index = 0;
    // A high surrogate as the last unit has no partner to skip and counts as one.
    for (qint64 characters = 0; characters < offset && index < text.size(); ++characters)
        index += text.at(index).isHighSurrogate() && index + 1 < text.size() ? 2 : 1;
    return index;
}

// The reverse measure: "a😀b" is 4 in UTF-16 units and 3 in characters.
qint64 FakeEditableText::offsetsOf(const QString &part) const {
    return counting.offsets == TextCounting::Unit::utf16Units ? part.size()
                                                              : qint64(part.toUcs4().size());
}

void FakeEditableText::readState(const ElementAddress &element, StateHandler done) {
    m_log->append(u"editable.readState"_s);
    lastElement = element;
    run([this, done = std::move(done)] {
        if (readFails)
            return done(std::nullopt);
        // The counter starts at 2: the first read lowers it to 1 and still shows the old text, the
        // second reaches 0 and inserts before answering.
        if (m_pending && --m_readsUntilShown <= 0) {
            text.insert(m_pending->first, m_pending->second);
            m_pending.reset();
        }
        const qint64 count = offsetsOf(text);
        done(EditableTextState{counting, count, caret, selectionStart, selectionEnd});
    });
}

void FakeEditableText::deleteText(const ElementAddress &element, qint64 start, qint64 end,
                                  Handler done) {
    m_log->append(u"editable.delete %1 %2"_s.arg(start).arg(end));
    lastElement = element;
    run([this, start, end, done = std::move(done)] {
        if (deleteFails)
            return done(Change::refused);
        // Both ends are converted against the text as it stood before the removal.
        const qsizetype from = indexOf(start);
        text.remove(from, indexOf(end) - from);
        caret = start;
        selectionStart = selectionEnd = 0;
        done(Change::done);
    });
}

void FakeEditableText::insertText(const ElementAddress &element, qint64 offset,
                                  const QString &inserted, qint64 length, Handler done) {
    m_log->append(u"editable.insert %1 %2"_s.arg(offset).arg(length));
    lastElement = element;
    run([this, offset, inserted, length, done = std::move(done)] {
        // A refused insertion returns without calling afterInsert; an ignored one still calls it.
        if (insertFails)
            return done(Change::refused);
        if (insertIgnored) {
            done(Change::done);
            if (afterInsert)
                afterInsert();
            return;
        }
        // What the toolkit makes of the length: GTK cuts the UTF-8 bytes (a cut inside a
        // character drops it), Qt resizes the string (padding it with NULs).
        QString taken;
        // With "é", a length of 2 in UTF-16 units pads one NUL, while a length of 1 in UTF-8 bytes
        // cuts the character in half and leaves nothing.
        if (counting.length == TextCounting::Unit::utf16Units) {
            taken = inserted;
            taken.resize(qsizetype(length), QChar(0));
        } else {
            taken = QString::fromUtf8(inserted.toUtf8().left(qsizetype(length)));
            taken.remove(QChar::ReplacementCharacter);
        }
        if (insertShowsLate) {
            // The index is fixed now, so changes to the text before it shows do not shift it.
            m_pending = std::pair(indexOf(offset), taken);
            m_readsUntilShown = 2;
        } else {
            text.insert(indexOf(offset), taken);
        }
        // Measures what was really taken, not the length asked for: 2 characters taken at offset 5
        // put the caret at 7.
        const qint64 added = offsetsOf(taken);
        switch (caretAfterInsert) {
        case CaretAfterInsert::before:
            break;
        case CaretAfterInsert::after:
            caret = offset + added;
            break;
        case CaretAfterInsert::atEnd:
            // For a late insertion this is the end of the old text, which does not hold the new
            // part yet.
            caret = offsetsOf(text);
            break;
        }
        // Carried out, but answered too late.
        done(insertUnanswered ? Change::unanswered : Change::done);
        // Runs after done, so it also comes after whatever the caller did from within its
        // completion.
        if (afterInsert)
            afterInsert();
    });
}

void FakeEditableText::setCaretOffset(const ElementAddress &element, qint64 offset,
                                      Handler done) {
    m_log->append(u"editable.setCaret %1"_s.arg(offset));
    lastElement = element;
    run([this, offset, done = std::move(done)] {
        if (caretFails)
            return done(Change::refused);
        // Stored as given, without fitting it to the text.
        caret = offset;
        done(Change::done);
    });
}

// Keeps the order of the calls; "keys." selects all key calls, "keys.post" only the posts.
QStringList FakeDesktop::logOf(const QString &prefix) const {
    QStringList entries;
    for (const QString &entry : log)
        if (entry.startsWith(prefix))
            entries.append(entry);
    return entries;
}
