#pragma once

#include "Accessibility.h"
#include "Delivery.h"
#include "DeliveryOutcome.h"
#include "EditableText.h"
#include "Pasteboard.h"
#include "RemoteKey.h"
#include "UserFacingError.h"
#include "Workspace.h"

#include <QList>
#include <QSet>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class KeyEvents;
class PreparedKeyPress;
class Scheduler;
class SecureInput;
class Timer;

// Enters received text and remote keys in the focused field of another application: the text
// by way of the clipboard and the paste chord, or inserted in place through the field's
// editable text; the keys as synthetic presses. The application makes exactly one, which owns
// the clipboard content saved across a paste.
//
// A delivery asks other applications (their focused element, the clipboard's owner) without
// ever waiting on them: it completes later, through its completion, on the main loop, and
// always within Delivery::deadline (Delivery.h says what a late answer means). The caller runs
// one delivery at a time.
class TextInjector {
public:
    // A refusal to type, with its text already in the interface language.
    class InputError final : public UserFacingError {
    public:
        explicit InputError(QString message)
            : m_message(std::move(message)) {}
        const QString &message() const { return m_message; }
        QString localizedDescription() const override { return m_message; }

    private:
        QString m_message;
    };

    // Where a keystroke would land.
    struct FocusTarget {
        RunningApplication application;
        FocusedElement element;
    };
    using Inspection = std::variant<FocusTarget, InputError>;
    using InspectionHandler = std::function<void(Inspection result)>;
    // Hears how a delivery went: exactly once, at once or later, never after the injector is
    // gone.
    using Completion = std::function<void(DeliveryOutcome outcome)>;

    // Delay between a paste and putting back the clipboard content that it replaced.
    static constexpr double restoreDelay = 1.5;
    // Where the pasted field can be read, the restore waits until its text has changed, read
    // again this often, and at most this long from the chord: a target that reads the
    // clipboard late (Firefox under load, whose read Wayland does not let us see) would paste
    // the user's content put back, or lose the paste to the new offer.
    static constexpr double shownCheckInterval = 0.25;
    static constexpr double shownWait = 5.0;
    // Where nobody is seen reading the clipboard, how long from the chord the next text or key
    // waits at most for that text to show: a key acts before a text that is not in yet, and a
    // paste's write makes the target drop its read under way.
    static constexpr double fetchShownLimit = 2.0;
    // How long the next text or key waits for the target to fetch a pasted text: toolkits
    // paste asynchronously, and a key pressed before the text arrives acts before it (a
    // Return sending a message without the dictation), a second paste replaces the first.
    static constexpr double fetchWait = 0.5;
    // Once the target reads it, how long after its last read: a target may read again, and
    // check the clipboard is unchanged after reading (Chromium, about 60 ms apart, far more on
    // a loaded machine), dropping the paste if it changed.
    static constexpr double fetchQuiet = 0.25;
    // And at most in all, from the chord, however often the content is read.
    static constexpr double fetchLimit = 1.2;
    // How long an insertion that left its field unchanged gets to show before it counts as
    // not taken (some fields apply a change on their next turn).
    static constexpr double readBackDelay = 0.15;
    // How long the paste chord into a terminal waits for the terminal to ask for the formats
    // of our clipboard content. A chord sent without that answer is known to be taken only
    // once the terminal fetches the text, within fetchWait: else its receipt says the outcome
    // is unknown.
    static constexpr double offerWait = 0.5;
    // Extra format of a dictated text: clipboard histories leave it out.
    static inline const QString passwordManagerHintFormat =
        QStringLiteral("x-kde-passwordManagerHint");

    // The ports must outlive the injector.
    TextInjector(Workspace &workspace, Accessibility &accessibility, SecureInput &secureInput,
                 KeyEvents &keyEvents, Pasteboard &pasteboard, Scheduler &scheduler);
    ~TextInjector();
    TextInjector(const TextInjector &) = delete;
    TextInjector &operator=(const TextInjector &) = delete;

    // True when this process may look at and drive other applications. Never prompts.
    bool isTrusted();
    // Asks the desktop to switch accessibility on. Returns the text that the caller shows as
    // its status (already in the interface language), empty when there is nothing to say.
    QString requestAccess();
    // Checks that a keystroke would land in an ordinary text field of another application, and
    // hands done the target or the first refusal.
    void inspectFocus(InspectionHandler done);

    // From now on texts are inserted in place where the focused field allows it, and pasted
    // where it does not; nullptr: always pasted again. The port must outlive the injector.
    void useInsertion(EditableText *editableText) { m_editableText = editableText; }
    bool insertsText() const { return m_editableText != nullptr; }

    // Enters text, exactly as given, at the cursor of the focused field (replacing its
    // selection): inserted or pasted, as chosen with useInsertion.
    void enterText(const QString &text, Completion done);
    // Pastes text, exactly as given, at the cursor of the focused field.
    void paste(const QString &text, Completion done);
    // Puts back the saved clipboard content (if any) and forgets it.
    void restoreClipboard();
    // The delayed check after a paste: restores unless a later paste owns the saved content
    // or someone else has written to the clipboard meanwhile.
    void restoreIfUnchanged(const QUuid &token);

    // Presses one remote key in the focused field.
    void sendKey(RemoteKey key, Completion done);

    // The key posted for a remote key (a keysym).
    static quint32 keyCode(RemoteKey key);

    // The saved state, for the tests and the diagnostics.
    const std::optional<QList<PasteboardItem>> &savedItems() const { return m_savedItems; }
    qint64 savedChangeCount() const { return m_savedChangeCount; }
    bool restorePending() const { return m_restorePending; }
    const QUuid &restoreToken() const { return m_restoreToken; }

    // The length of text, and the offset that it moves the caret by, in a field's counting.
    static qint64 lengthIn(TextCounting counting, const QString &text);
    static qint64 offsetsIn(TextCounting counting, const QString &text);
    static qint64 sizeIn(TextCounting::Unit unit, const QString &text);

private:
    using Steps = QCoro::Task<DeliveryOutcome>;
    // Runs one delivery: steps under one deadline, answering done once.
    void run(DeliveryOutcome refusal, Completion done,
             const std::function<Steps(Delivery &delivery)> &steps);
    // The steps of each kind of delivery, in their order; empty results mean that the
    // delivery ran out of time on the way (its answer has been given).
    // forText: the refusal speaks of a text (kept in the received list), else of a key.
    QCoro::Task<std::optional<Inspection>> inspect(Delivery &delivery, bool forText = true);
    Steps textSteps(Delivery &delivery, QString text, bool mayInsert);
    Steps insertSteps(Delivery &delivery, FocusTarget target, QString text);
    Steps pasteSteps(Delivery &delivery, FocusTarget target, QString text);
    Steps keySteps(Delivery &delivery, RemoteKey key);

    QString postingRefusal() const;
    // The field a paste went to, and its character count before the chord.
    struct PastedInto {
        QUuid token;
        ElementAddress address;
        qint64 countBefore = 0;
        // Keys posted since the chord that may add to the count (Return) or take from it.
        int keysAfter = 0;
        bool shown = false;
    };
    // Reads the pasted field once: done(true) when its text has shown (the count grew by more
    // than the keys since could have added) or when that can no longer be told.
    void readPasted(std::function<void(bool settled)> done);
    void chordPosted(const QUuid &token, std::optional<PastedInto> into);
    // Reads the pasted field: restores once its text has changed (or it cannot tell), else
    // reads again a moment later.
    void restoreWhenShown(const QUuid &token);
    // The restore is due: now, or after the delivery under way.
    void restoreDue(const QUuid &token);
    // The restore that came due during a delivery, once none is under way.
    void restoreIfDue();
    void restoreAfterDelay(const QUuid &token);
    // A terminal that asks for our clipboard's formats only once the chord is in.
    static bool asksAfterChord(const RunningApplication &application);
    // Whether items are text alone, text itself (our password-manager hint aside; white space
    // around it aside).
    static bool holdsOnly(const QList<PasteboardItem> &items, const QString &text);
    void clearSavedState();
    void awaitFetch();
    void listenForFetch(quint64 generation);
    // Nobody was seen fetching by fetchWait: where the field can be read, the wait goes on
    // until the pasted text shows.
    void fetchWaitOver(quint64 generation);
    void fetchWhenShown(quint64 generation);
    void fetchSettled(quint64 generation);
    // Tells done (with true) once the target of the last paste has fetched its text, or the
    // wait for that has ended; at once when no paste waits.
    void whenFetchSettled(std::function<void(bool)> done);
    static QString applicationName(const RunningApplication &application);
    static QString pastedText(const FocusTarget &target);
    static QString insertedText(const FocusTarget &target);
    static QString focusChangedText();
    static QString clipboardRefusedText();

    Workspace &m_workspace;
    Accessibility &m_accessibility;
    SecureInput &m_secureInput;
    KeyEvents &m_keyEvents;
    Pasteboard &m_pasteboard;
    Scheduler &m_scheduler;
    EditableText *m_editableText = nullptr;
    // Processes that answered an insertion with yes and changed nothing (Firefox on Wayland).
    QSet<qint64> m_ignoresInsertion;

    std::optional<QList<PasteboardItem>> m_savedItems;
    qint64 m_savedChangeCount = 0;
    bool m_restorePending = false;
    // The text of the paste whose restore is pending.
    QString m_pastedText;
    QUuid m_restoreToken;
    std::unique_ptr<Timer> m_restoreTimer;
    // The pending restore's field, while it waits for the pasted text to show.
    std::optional<PastedInto> m_pastedInto;
    std::unique_ptr<Timer> m_shownLimitTimer;
    // The restore came due while a delivery was under way: it follows that delivery.
    std::optional<QUuid> m_restoreAfterDelivery;
    std::unique_ptr<Timer> m_readBackTimer;
    std::unique_ptr<Timer> m_offerTimer;
    // A paste was posted and its target has not fetched the text yet; what came meanwhile waits.
    bool m_awaitingFetch = false;
    quint64 m_fetchGeneration = 0;
    std::unique_ptr<Timer> m_fetchTimer;
    std::unique_ptr<Timer> m_fetchLimitTimer;
    QList<std::function<void()>> m_afterFetch;
    // The deliveries under way (one at a time, but one that ran out of time may still be
    // unwinding).
    std::vector<std::shared_ptr<Delivery>> m_deliveries;
    // Completions of the ports hold it weakly: they may answer after the injector is gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
