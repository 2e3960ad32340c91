#pragma once

#include "Accessibility.h"
#include "EditableText.h"
#include "KeyEvents.h"
#include "Pasteboard.h"
#include "SecureInput.h"
#include "Workspace.h"

#include <QList>
#include <QStringList>

#include <optional>

// Recording, scriptable fakes of the desktop ports. They share one call log, so a test can
// check which ports a delivery asked and in what order ("accessibility.isProcessTrusted",
// "pasteboard.setString", "keys.post 0x76 control", ...). Reads of the change count are not
// logged; reads of the items are.

class FakeWorkspace final : public Workspace {
public:
    explicit FakeWorkspace(QStringList *log)
        : m_log(log) {}
    std::optional<RunningApplication> frontmostApplication() override;
    qint64 ownProcessId() const override { return ownPid; }

    // Answers for the next calls, in order; once used up, frontmost answers.
    QList<std::optional<RunningApplication>> nextFrontmost;
    std::optional<RunningApplication> frontmost;
    qint64 ownPid = 1000;

private:
    QStringList *m_log;
};

class FakeAccessibility final : public Accessibility {
public:
    explicit FakeAccessibility(QStringList *log)
        : m_log(log) {}
    bool isProcessTrusted() override;
    TrustRequest requestTrust() override;
    void focusedElement(qint64 processId, FocusedElementHandler done) override;
    // Answers the held requests with the current element.
    void answerHeld();

    bool trusted = true;
    // When set, requests wait in held until answerHeld, as with an application that is slow
    // to answer.
    bool holdAnswers = false;
    QList<FocusedElementHandler> held;
    TrustRequest requestAnswer = TrustRequest::enabled;
    // When set, a successful request makes the process trusted.
    bool requestGrantsTrust = true;
    std::optional<FocusedElement> element;

private:
    QStringList *m_log;
};

class FakeSecureInput final : public SecureInput {
public:
    explicit FakeSecureInput(QStringList *log)
        : m_log(log) {}
    void isEnabled(Handler done) override;

    bool enabled = false;

private:
    QStringList *m_log;
};

class FakeKeyEvents final : public KeyEvents {
public:
    struct Press {
        quint32 keysym;
        KeyModifiers modifiers;
        friend bool operator==(const Press &, const Press &) = default;
    };

    explicit FakeKeyEvents(QStringList *log)
        : m_log(log) {}
    bool isPostingPermitted() override;
    std::unique_ptr<PreparedKeyPress> prepareKeyPress(quint32 keysym,
                                                      KeyModifiers modifiers) override;

    QString refusalReason() const override { return refusal; }
    void requestPermission() override { ++permissionRequests; }

    static QString describe(const Press &press);

    bool permitted = true;
    // The back end's own reason while not permitted; empty: it has none.
    QString refusal;
    int permissionRequests = 0;
    bool prepareFails = false;
    QList<Press> prepared;
    QList<Press> posted;
    // Prepared presses destroyed so far (posted or not).
    int released = 0;
    // Posts are answered later (answerHeldPosts), as by a compositor on the bus; or never
    // reach the field (a session that failed to open).
    bool holdPosts = false;
    QList<PreparedKeyPress::PostedHandler> heldPosts;
    bool postsDropped = false;
    void answerHeldPosts(bool posted);

private:
    friend class FakeKeyPress;
    QStringList *m_log;
};

// A clipboard of several items, as general as the port allows.
class FakePasteboard final : public Pasteboard {
public:
    explicit FakePasteboard(QStringList *log)
        : m_log(log) {}
    qint64 changeCount() override { return count; }
    void readItems(ItemsHandler done) override;
    // Answers the held reads with the current content (or none when the owner is silent).
    void answerHeld();
    void clearContents() override;
    bool setString(const QString &text, const PasteboardItem &extraFormats) override;
    void writeItems(const QList<PasteboardItem> &items) override;
    void whenWritten(std::function<void(bool written)> done) override;
    void whenFetched(std::function<void()> done) override;
    // The paste's target asks for the content: the held waiters are told.
    void fetch();
    void whenOffered(qint64 processId, std::function<void()> done) override;
    // Another application asks for the formats of our content: the held waiters are told.
    void offer();
    void whenFocusReturned(std::function<void(bool returned)> done) override;
    // The window that a write took the focus from gets it back (or does not): the held
    // waiters are told.
    void returnFocus(bool returned);

    // Another application (or the user) writes to the clipboard.
    void externalWrite(const QList<PasteboardItem> &items);

    static inline const QString plainText = QStringLiteral("text/plain;charset=utf-8");

    QList<PasteboardItem> content;
    qint64 count = 7;
    bool setStringFails = false;
    // A write that seemed to take but did not reach other applications (its helper gave up).
    bool writeNotTaken = false;
    // Reads wait in held until answerHeld.
    bool holdReads = false;
    QList<ItemsHandler> held;
    // The owner never answers: reads come back without content.
    bool ownerSilent = false;
    // Waiters for a fetch are held until fetch(); otherwise told at once.
    bool holdFetches = false;
    QList<std::function<void()>> fetchWaiters;
    // Waiters for a request of the formats are held until offer(); otherwise told at once.
    bool holdOffers = false;
    QList<std::function<void()>> offerWaiters;
    // The process named by each wait for a request of the formats.
    QList<qint64> offerProcesses;
    // Each write borrows the focus (wl-clipboard without data-control) until returnFocus.
    bool writesBorrowFocus = false;
    bool focusBorrowed = false;
    QList<std::function<void(bool)>> focusWaiters;
    // The arguments of every setString, successful or not.
    QStringList strings;
    QList<PasteboardItem> extraFormats;

private:
    QStringList *m_log;
};

// One editable field of a toolkit, counting as the toolkit does: a length or offset in the
// wrong unit truncates the insertion, pads it with garbage or lands elsewhere, as it would in
// the real application.
class FakeEditableText final : public EditableText {
public:
    // Where the toolkit leaves the caret after an insertion, before anybody sets it.
    enum class CaretAfterInsert { before, after, atEnd };

    explicit FakeEditableText(QStringList *log)
        : m_log(log) {}
    void readState(const ElementAddress &element, StateHandler done) override;
    void deleteText(const ElementAddress &element, qint64 start, qint64 end,
                    Handler done) override;
    void insertText(const ElementAddress &element, qint64 offset, const QString &text,
                    qint64 length, Handler done) override;
    void setCaretOffset(const ElementAddress &element, qint64 offset, Handler done) override;
    // Answers the held calls (in order) as the field stands then.
    void answerHeld();

    // The field, with offsets in its own counting.
    TextCounting counting = TextCounting::charactersAndUtf8Bytes;
    QString text;
    qint64 caret = 0;
    qint64 selectionStart = 0;
    qint64 selectionEnd = 0;
    CaretAfterInsert caretAfterInsert = CaretAfterInsert::before;
    // Failures of the application: a read that does not answer, calls that fail.
    bool readFails = false;
    bool deleteFails = false;
    bool insertFails = false;
    bool caretFails = false;
    // The insertion is carried out, but its answer comes after the caller's bound.
    bool insertUnanswered = false;
    // The insertion is answered as done and changes nothing (Firefox on Wayland).
    bool insertIgnored = false;
    // The insertion shows only from the second read after it (a field that applies it on
    // its next turn).
    bool insertShowsLate = false;
    // Called once the insertion has been answered (the user moving on meanwhile).
    std::function<void()> afterInsert;
    // Calls wait in held until answerHeld, as with a slow application.
    bool holdCalls = false;
    QList<std::function<void()>> held;
    // The element of the latest call.
    ElementAddress lastElement;

private:
    void run(std::function<void()> call);
    qsizetype indexOf(qint64 offset) const;
    qint64 offsetsOf(const QString &part) const;
    QStringList *m_log;
    // A late insertion's text until it shows, and the reads it still waits for.
    std::optional<std::pair<qsizetype, QString>> m_pending;
    int m_readsUntilShown = 0;
};

// All desktop fakes on one log.
struct FakeDesktop {
    QStringList log;
    FakeWorkspace workspace{&log};
    FakeAccessibility accessibility{&log};
    FakeSecureInput secureInput{&log};
    FakeKeyEvents keyEvents{&log};
    FakePasteboard pasteboard{&log};
    FakeEditableText editableText{&log};

    // The entries of log that start with prefix.
    QStringList logOf(const QString &prefix) const;
};
