#include "AtspiAccessibility.h"

#include "FocusChoice.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <atspi/atspi-constants.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString accessibleInterface = u"org.a11y.atspi.Accessible"_s;
const QString editableTextInterface = u"org.a11y.atspi.EditableText"_s;
const QString textInterface = u"org.a11y.atspi.Text"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
constexpr int managedChildrenSearched = 64;

} // namespace

// One run of focusedElement: the events' candidate first, the tree search second, one answer
// at the end or at the deadline, whichever comes first. Parented to the port, so that nothing
// of it outlives the port; it deletes itself when it has answered and its calls are over.
class AtspiAccessibility::Inspection final : public QObject {
public:
    Inspection(AtspiAccessibility *owner, qint64 pid, FocusedElementHandler done)
        : QObject(owner)
        , m_bus(owner->m_bus)
        , m_pid(pid)
        , m_done(std::move(done)) {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { finish(std::nullopt); });
        m_deadline.start(inspectionTimeoutMs);
    }

    void start() {
        const std::optional<AtspiRef> focused = m_bus.lastFocused();
        if (!focused)
            return fallBack();
        m_bus.processIdOf(focused->service, inspectionTimeoutMs, this,
                          [this, ref = *focused](std::optional<qint64> pid) {
                              if (pid != m_pid)
                                  return fallBack();
                              describeIfFocused(ref, true, true);
                          });
    }

private:
    // Without a usable focus event: what the last search found in this application, while it
    // is still focused in a window that is still active (a browser keeps a focused document in
    // each of its windows), else a search.
    void fallBack() {
        const std::optional<AtspiBus::Found> found =
            m_triedFound ? std::nullopt : m_bus.lastFoundIn(m_pid);
        m_triedFound = true;
        if (!found)
            return search();
        m_bus.call(found->window, accessibleInterface, u"GetState"_s, {}, inspectionTimeoutMs,
                   this, [this, found = *found](const QDBusMessage &reply) {
                       if (!AtspiReply::has(AtspiReply::states(reply), ATSPI_STATE_ACTIVE) &&
                           !m_bus.isWindowActiveNow(found.window))
                           return search();
                       describeIfFocused(found.element, true);
                   });
    }

    // Reads role, states and interfaces of ref at once. A focused element is the answer; when
    // it is not focused (any more), fallBack asks for the search. checkWindow also asks which
    // window ref is in (cached after the first time): an element focused in a window that is
    // no longer the active one of its application is past.
    void describeIfFocused(const AtspiRef &ref, bool fallBack, bool checkWindow = false) {
        struct Parts {
            std::optional<quint64> states;
            std::optional<uint> role;
            std::optional<QStringList> interfaces;
            std::optional<QString> window;
            bool windowActive = false;
            int pending = 3;
            bool failed = false;
        };
        auto parts = std::make_shared<Parts>();
        parts->pending += checkWindow ? 1 : 0;
        const auto settle = [this, parts, fallBack, ref] {
            if (--parts->pending > 0)
                return;
            if (parts->failed || !AtspiReply::has(*parts->states, ATSPI_STATE_FOCUSED) ||
                FocusChoice::inPastWindow(parts->window, parts->windowActive,
                                          m_bus.activeWindowsNow(ref.service))) {
                if (fallBack)
                    return this->fallBack();
                return finish(std::nullopt);
            }
            const quint64 states = *parts->states;
            const bool textual = AtspiReply::has(states, ATSPI_STATE_EDITABLE) ||
                                 parts->interfaces->contains(textInterface) ||
                                 parts->interfaces->contains(editableTextInterface);
            // The announced element may be a text field's viewport, focused with the field
            // above it: the search prefers the field.
            if (fallBack && !textual)
                return this->fallBack();
            FocusedElement element =
                describe(int(*parts->role), AtspiReply::has(states, ATSPI_STATE_SINGLE_LINE),
                         AtspiReply::has(states, ATSPI_STATE_MULTI_LINE),
                         AtspiReply::has(states, ATSPI_STATE_EDITABLE),
                         parts->interfaces->contains(editableTextInterface));
            element.address = ElementAddress{ref.service, ref.path};
            // Found by the search: tried first next time.
            if (m_searching && m_bestWindow) {
                m_bus.rememberFound({ref, *m_bestWindow});
                m_bus.rememberWindowOf(ref, *m_bestWindow);
            }
            finish(std::move(element));
        };
        // Its window's own state, asked beside the element's once the window is known (at
        // once, after the first time).
        if (checkWindow) {
            m_bus.windowOf(
                ref, inspectionTimeoutMs, this,
                [this, parts, settle](const std::optional<AtspiRef> &window) {
                    if (!window)
                        return settle();
                    parts->window = window->path;
                    m_bus.call(*window, accessibleInterface, u"GetState"_s, {},
                               inspectionTimeoutMs, this,
                               [parts, settle](const QDBusMessage &reply) {
                                   parts->windowActive = AtspiReply::has(
                                       AtspiReply::states(reply), ATSPI_STATE_ACTIVE);
                                   settle();
                               });
                });
        }
        m_bus.call(ref, accessibleInterface, u"GetState"_s, {}, inspectionTimeoutMs, this,
                   [parts, settle](const QDBusMessage &reply) {
                       parts->failed |= !AtspiReply::ok(reply);
                       parts->states = AtspiReply::states(reply);
                       settle();
                   });
        m_bus.call(ref, accessibleInterface, u"GetRole"_s, {}, inspectionTimeoutMs, this,
                   [parts, settle](const QDBusMessage &reply) {
                       parts->failed |= !AtspiReply::ok(reply) || reply.arguments().isEmpty();
                       parts->role = parts->failed ? 0 : reply.arguments().first().toUInt();
                       settle();
                   });
        m_bus.call(ref, accessibleInterface, u"GetInterfaces"_s, {}, inspectionTimeoutMs, this,
                   [parts, settle](const QDBusMessage &reply) {
                       parts->failed |= !AtspiReply::ok(reply) || reply.arguments().isEmpty();
                       parts->interfaces =
                           parts->failed ? QStringList() : reply.arguments().first().toStringList();
                       settle();
                   });
    }

    // The applications on the bus; those of the asked process are searched.
    void search() {
        if (m_searching)
            return;
        m_searching = true;
        m_bus.call(AtspiBus::desktop(), accessibleInterface, u"GetChildren"_s, {},
                   inspectionTimeoutMs, this, [this](const QDBusMessage &reply) {
                       const QList<AtspiRef> applications = AtspiReply::refs(reply);
                       m_applicationsLeft = int(applications.size());
                       if (m_applicationsLeft == 0)
                           return finish(std::nullopt);
                       for (const AtspiRef &application : applications) {
                           m_bus.processIdOf(application.service, inspectionTimeoutMs, this,
                                             [this, application](std::optional<qint64> pid) {
                                                 --m_applicationsLeft;
                                                 if (pid == m_pid)
                                                     visit(application, 0, true);
                                                 else
                                                     settleSearch();
                                             });
                       }
                   });
    }

    // Breadth first, all calls of a level in flight together; hidden subtrees cannot hold the
    // focus. A focused element in the active window beats one in another window (browsers keep
    // a focused document in each hidden window), then one with text beats one without, then
    // the deeper one wins.
    void visit(const AtspiRef &node, int depth, bool isRoot, bool inActiveWindow = false,
               bool parentShowing = false, std::optional<AtspiRef> window = std::nullopt) {
        if (depth == 1)
            window = node;
        if (m_visited >= searchNodeLimit || m_seen.contains(node.service + node.path))
            return settleSearch();
        m_seen.insert(node.service + node.path);
        ++m_visited;
        ++m_inFlight;
        m_bus.call(node, accessibleInterface, u"GetState"_s, {}, inspectionTimeoutMs, this,
                   [this, node, depth, isRoot, inActiveWindow, parentShowing,
                    window](const QDBusMessage &reply) {
                       --m_inFlight;
                       const quint64 states = AtspiReply::states(reply);
                       // Not showing below a shown parent: scrolled away, a closed menu, a
                       // hidden page. GTK 4 tells SHOWING of its windows only, never of the
                       // widgets in them, so a missing SHOWING under a window prunes nothing.
                       const bool showing = AtspiReply::has(states, ATSPI_STATE_SHOWING);
                       const bool hidden = parentShowing && depth > 2 && !showing;
                       if (!AtspiReply::ok(reply) || (!isRoot && hidden))
                           return settleSearch();
                       // GTK 4 tells the activation of some windows in events only.
                       const bool active =
                           inActiveWindow ||
                           (depth == 1 && (AtspiReply::has(states, ATSPI_STATE_ACTIVE) ||
                                           m_bus.isWindowActiveNow(node)));
                       if (depth == 1 && active)
                           m_ranking.sawActiveWindow();
                       if (AtspiReply::has(states, ATSPI_STATE_FOCUSED))
                           consider(node, window, depth, active,
                                    AtspiReply::has(states, ATSPI_STATE_EDITABLE));
                       if (depth >= searchDepthLimit)
                           return settleSearch();
                       if (AtspiReply::has(states, ATSPI_STATE_MANAGES_DESCENDANTS))
                           return visitManagedChildren(node, depth, active, showing, window);
                       visitChildren(node, depth, active, showing, window);
                   });
    }

    // A focused element: one that is editable or has text beats one that has neither.
    void consider(const AtspiRef &node, const std::optional<AtspiRef> &window, int depth,
                  bool active, bool editable) {
        if (editable)
            return rankCandidate(node, window, depth, active, true);
        ++m_inFlight;
        m_bus.call(node, accessibleInterface, u"GetInterfaces"_s, {}, inspectionTimeoutMs, this,
                   [this, node, window, depth, active](const QDBusMessage &reply) {
                       --m_inFlight;
                       const QStringList interfaces =
                           AtspiReply::ok(reply) && !reply.arguments().isEmpty()
                               ? reply.arguments().first().toStringList()
                               : QStringList();
                       const bool textual = interfaces.contains(textInterface) ||
                                            interfaces.contains(editableTextInterface);
                       rankCandidate(node, window, depth, active, textual);
                       settleSearch();
                   });
    }

    void rankCandidate(const AtspiRef &node, const std::optional<AtspiRef> &window, int depth,
                       bool active, bool textual) {
        const QString key = QString::number(m_candidates.size());
        m_candidates.insert(key, {node, window});
        m_ranking.add({key, window ? window->path : QString(), depth, active, textual});
    }

    void visitChildren(const AtspiRef &node, int depth, bool active, bool showing,
                       const std::optional<AtspiRef> &window) {
        ++m_inFlight;
        m_bus.call(node, accessibleInterface, u"GetChildren"_s, {}, inspectionTimeoutMs, this,
                   [this, depth, active, showing, window](const QDBusMessage &children) {
                       --m_inFlight;
                       for (const AtspiRef &child : AtspiReply::refs(children))
                           if (!child.isNull())
                               visit(child, depth + 1, false, active, showing, window);
                       settleSearch();
                   });
    }

    // A list that manages its descendants may have thousands of them: it is the element then.
    // A document's few visible paragraphs (LibreOffice) are searched.
    void visitManagedChildren(const AtspiRef &node, int depth, bool active, bool showing,
                              const std::optional<AtspiRef> &window) {
        ++m_inFlight;
        m_bus.call(node, propertiesInterface, u"Get"_s, {accessibleInterface, u"ChildCount"_s},
                   inspectionTimeoutMs, this,
                   [this, node, depth, active, showing, window](const QDBusMessage &reply) {
                       --m_inFlight;
                       const QVariant count =
                           AtspiReply::ok(reply) && !reply.arguments().isEmpty()
                               ? qvariant_cast<QDBusVariant>(reply.arguments().first()).variant()
                               : QVariant();
                       if (count.isValid() && count.toInt() <= managedChildrenSearched)
                           return visitChildren(node, depth, active, showing, window);
                       settleSearch();
                   });
    }

    void settleSearch() {
        if (m_inFlight > 0 || m_applicationsLeft > 0 || m_answered || m_settled)
            return;
        m_settled = true;
        const std::optional<FocusChoice::Candidate> best = m_ranking.best();
        if (!best)
            return finish(std::nullopt);
        const auto &[element, window] = m_candidates.value(best->element);
        m_bestWindow = window;
        describeIfFocused(element, false);
    }

    void finish(std::optional<FocusedElement> element) {
        if (m_answered)
            return;
        m_answered = true;
        m_deadline.stop();
        // Late replies land on a deleted context and are dropped.
        const FocusedElementHandler done = std::move(m_done);
        deleteLater();
        done(std::move(element));
    }

    AtspiBus &m_bus;
    const qint64 m_pid;
    FocusedElementHandler m_done;
    QTimer m_deadline;
    bool m_answered = false;
    bool m_searching = false;
    bool m_triedFound = false;
    int m_applicationsLeft = 0;
    int m_inFlight = 0;
    int m_visited = 0;
    QSet<QString> m_seen;
    // The search's focused elements with their windows, by the key the ranking knows them by.
    QHash<QString, std::pair<AtspiRef, std::optional<AtspiRef>>> m_candidates;
    FocusChoice::Ranking m_ranking;
    std::optional<AtspiRef> m_bestWindow;
    bool m_settled = false;
};

AtspiAccessibility::AtspiAccessibility(std::function<bool()> hasKeyEvents, QObject *parent)
    : QObject(parent)
    , m_hasKeyEvents(std::move(hasKeyEvents)) {
    // The focus is followed from the start: an application focused before the first text
    // would otherwise cost a search of its tree per text. The windows' activation too, so that
    // a field focused in a window the user has left is not taken for the focus.
    m_bus.followActiveWindows();
    m_bus.connectInBackground();
}

AtspiAccessibility::~AtspiAccessibility() = default;

FocusedElement AtspiAccessibility::describe(int atspiRole, bool singleLine, bool multiLine,
                                            bool editable, bool editableTextInterface) {
    FocusedElement element;
    switch (atspiRole) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
        element.role = multiLine && !singleLine ? u"AXTextArea"_s : u"AXTextField"_s;
        break;
    case ATSPI_ROLE_PASSWORD_TEXT:
        element.role = u"AXTextField"_s;
        element.subrole = u"AXSecureTextField"_s;
        break;
    case ATSPI_ROLE_COMBO_BOX:
        element.role = u"AXComboBox"_s;
        break;
    case ATSPI_ROLE_TERMINAL:
        element.role = u"AXTextArea"_s;
        element.terminal = true;
        break;
    default:
        // Editable content of another role: a web page's contenteditable (a section in
        // Chromium, which offers no EditableText interface), a document's paragraph.
        if (editable)
            element.role = multiLine && !singleLine ? u"AXTextArea"_s : u"AXTextField"_s;
        break;
    }
    // A focused surface that is no control: the editor draws its own text there (Emacs
    // focuses a panel, AbiWord a drawing area). A window or a button is no such surface: the
    // user may still click a field.
    switch (atspiRole) {
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SCROLL_PANE:
        element.drawnByApplication = !editable;
        break;
    default:
        break;
    }
    element.selectedTextSettable = editable && editableTextInterface;
    return element;
}

bool AtspiAccessibility::isProcessTrusted() {
    if (m_bus.accessibilityEnabled() != std::optional<bool>(true))
        return false;
    if (m_hasKeyEvents && !m_hasKeyEvents())
        return false;
    // Start following the focus now, so that the first delivery already knows it.
    return m_bus.ensureConnected();
}

Accessibility::TrustRequest AtspiAccessibility::requestTrust() {
    const std::optional<bool> enabled = m_bus.accessibilityEnabled();
    if (!enabled)
        return TrustRequest::failed;
    if (*enabled)
        return TrustRequest::alreadyEnabled;
    if (!m_bus.enableAccessibility())
        return TrustRequest::failed;
    return m_bus.accessibilityEnabled() == std::optional<bool>(true) ? TrustRequest::enabled
                                                                     : TrustRequest::failed;
}

void AtspiAccessibility::focusedElement(qint64 processId, FocusedElementHandler done) {
    if (processId <= 0 || !m_bus.ensureConnected())
        return done(std::nullopt);
    (new Inspection(this, processId, std::move(done)))->start();
}
