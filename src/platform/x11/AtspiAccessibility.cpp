/*
 * Finds the focused element of a given process over AT-SPI and describes it in terms of AX role
 * names. Focus events keep one reference in m_focused; focusedElement tries that node first and
 * falls back to a search of the application's tree when it does not hold. Both paths end in
 * elementOf, which reads the live properties and hands them to describe. The switch for
 * accessibility is separate: it is read and set over the session bus, without libatspi.
 * ensureAtspi has to succeed before any libatspi call, and the trust check runs it early so that
 * events are already being collected.
 */
#include "AtspiAccessibility.h"

#include "X11Display.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QList>
#include <QScopeGuard>

#include <atspi/atspi.h>

using namespace Qt::StringLiterals;

namespace {

const QString busService = u"org.a11y.Bus"_s;
const QString busPath = u"/org/a11y/bus"_s;
const QString statusInterface = u"org.a11y.Status"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
// Calls on the session bus to the accessibility bus launcher.
constexpr int launcherTimeoutMs = 2000;

// Owns the state set for one scope. A node that yields no set reads as having no states at all, so
// callers need no null check.
struct StateSetRef {
    AtspiStateSet *set;
    explicit StateSetRef(AtspiAccessible *accessible)
        : set(atspi_accessible_get_state_set(accessible)) {}
    ~StateSetRef() {
        if (set)
            g_object_unref(set);
    }
    bool has(AtspiStateType state) const { return set && atspi_state_set_contains(set, state); }
};

// Resets the pointer as well as freeing it: callers reuse one variable for several calls, and GLib
// expects it to be null at the start of each.
void dropError(GError *&error) {
    if (error) {
        g_error_free(error);
        error = nullptr;
    }
}

} // namespace

AtspiAccessibility::AtspiAccessibility(X11Display &display)
    : m_display(display) {}

// The listener holds a bare pointer to this object, so it is deregistered, with the same event
// name as at registration, before the object goes.
AtspiAccessibility::~AtspiAccessibility() {
    forgetFocused();
    if (m_listener) {
        GError *error = nullptr;
        atspi_event_listener_deregister(m_listener, "object:state-changed:focused", &error);
        dropError(error);
        g_object_unref(m_listener);
    }
}

// Works from plain values only, with no call to the bus. A text or entry node is an area only when
// multi-line is set and single-line is not: both flags, or neither, give AXTextField. A role
// outside the switch keeps the element's default role, but its selectedTextSettable is still
// worked out.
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
        break;
    }
    // Both are needed: the state says that the content may change now, the interface that there is
    // a way to change it from outside.
    element.selectedTextSettable = editable && editableTextInterface;
    return element;
}

// An empty result means that the launcher could not be asked or gave no address; false means that
// it answered and accessibility is off. Makes up to two blocking calls, each with its own
// time-out, so the worst case is about 4 seconds.
std::optional<bool> AtspiAccessibility::accessibilityEnabled() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    // The launcher must hand out the accessibility bus, and accessibility must be on.
    QDBusMessage address =
        QDBusMessage::createMethodCall(busService, busPath, busService, u"GetAddress"_s);
    const QDBusMessage addressReply = bus.call(address, QDBus::Block, launcherTimeoutMs);
    if (addressReply.type() != QDBusMessage::ReplyMessage || addressReply.arguments().isEmpty() ||
        addressReply.arguments().first().toString().isEmpty())
        return std::nullopt;

    QDBusMessage get =
        QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, u"Get"_s);
    get << statusInterface << u"IsEnabled"_s;
    const QDBusMessage reply = bus.call(get, QDBus::Block, launcherTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Properties.Get wraps its answer in a D-Bus variant, which has to be opened before the
    // boolean can be read.
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool AtspiAccessibility::isProcessTrusted() {
    if (accessibilityEnabled() != std::optional<bool>(true))
        return false;
    if (!m_display.hasXTest())
        return false;
    // Start following the focus now, so that the first delivery already knows it.
    return ensureAtspi();
}

// Does nothing when accessibility is already on, and does not try to set it when the launcher gave
// no usable answer.
Accessibility::TrustRequest AtspiAccessibility::requestTrust() {
    const std::optional<bool> enabled = accessibilityEnabled();
    if (!enabled)
        return TrustRequest::failed;
    if (*enabled)
        return TrustRequest::alreadyEnabled;
    QDBusMessage set =
        QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, u"Set"_s);
    set << statusInterface << u"IsEnabled"_s << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(set, QDBus::Block, launcherTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return TrustRequest::failed;
    // A reply to Set only shows that the call was accepted, so the value is read back before
    // success is reported.
    return accessibilityEnabled() == std::optional<bool>(true) ? TrustRequest::enabled
                                                               : TrustRequest::failed;
}

bool AtspiAccessibility::ensureAtspi() {
    if (m_initialised)
        return true;
    if (m_initFailed)
        return false;
    // libatspi can be set up only once per process: a failed start stays failed.
    const int status = atspi_init();
    // atspi_init gives 0 for a fresh start and 1 when the library was already initialised; both
    // are usable.
    if (status != 0 && status != 1) {
        m_initFailed = true;
        return false;
    }
    // A call to an application that does not answer gives up after about twice this (seen
    // with libatspi 2.46), which makes one call's worth of the inspection's budget.
    atspi_set_timeout(callTimeoutMs / 2, callTimeoutMs / 2);
    // Fresh answers on every read: the focus moves between reads and events may be missed.
    if (AtspiAccessible *desktop = atspi_get_desktop(0)) {
        atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
        g_object_unref(desktop);
    }
    m_listener = atspi_event_listener_new(&AtspiAccessibility::eventCallback, this, nullptr);
    GError *error = nullptr;
    if (!atspi_event_listener_register(m_listener, "object:state-changed:focused", &error)) {
        // Without events the tree search still finds the focus.
        dropError(error);
    }
    m_initialised = true;
    return true;
}

// The listener's callback owns the event it is given, so it is freed here once onEvent has taken
// its own reference to the source.
void AtspiAccessibility::eventCallback(AtspiEvent *event, void *self) {
    static_cast<AtspiAccessibility *>(self)->onEvent(event);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void AtspiAccessibility::onEvent(AtspiEvent *event) {
    if (!event->source)
        return;
    // A non-zero detail1 is a gain of focus, zero a loss. A loss counts only for the node held: if
    // A gains, then B gains and A's loss arrives last, B stays.
    if (event->detail1) {
        forgetFocused();
        m_focused = static_cast<AtspiAccessible *>(g_object_ref(event->source));
    } else if (event->source == m_focused) {
        forgetFocused();
    }
}

void AtspiAccessibility::forgetFocused() {
    if (m_focused) {
        g_object_unref(m_focused);
        m_focused = nullptr;
    }
}

// Only a failed role read gives an empty result. The caller keeps its reference to the node.
std::optional<FocusedElement> AtspiAccessibility::elementOf(AtspiAccessible *accessible) {
    GError *error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (error) {
        dropError(error);
        return std::nullopt;
    }
    const StateSetRef states(accessible);
    AtspiEditableText *editable = atspi_accessible_get_editable_text_iface(accessible);
    const bool hasEditable = editable != nullptr;
    if (editable)
        g_object_unref(editable);
    return describe(role, states.has(ATSPI_STATE_SINGLE_LINE), states.has(ATSPI_STATE_MULTI_LINE),
                    states.has(ATSPI_STATE_EDITABLE), hasEditable);
}

// Returns a new reference that the caller must release, or null when no focused node was found.
AtspiAccessible *AtspiAccessibility::searchFocused(AtspiAccessible *application) {
    // Depth first, deepest focused node wins; hidden subtrees cannot hold the focus.
    struct Frame {
        AtspiAccessible *node;
        int depth;
    };
    QList<Frame> stack{{static_cast<AtspiAccessible *>(g_object_ref(application)), 0}};
    AtspiAccessible *best = nullptr;
    int bestDepth = -1;
    int visited = 0;
    bool failed = false;
    while (!stack.isEmpty()) {
        const Frame frame = stack.takeLast();
        AtspiAccessible *node = frame.node;
        ++visited;
        // Once a limit is hit the loop still runs, only to release the references left on the
        // stack.
        if (failed || visited > searchNodeLimit || overBudget()) {
            g_object_unref(node);
            continue;
        }
        const StateSetRef states(node);
        const bool isRoot = frame.depth == 0;
        if (overBudget() || (!isRoot && !states.has(ATSPI_STATE_SHOWING))) {
            g_object_unref(node);
            continue;
        }
        // The strict comparison keeps the first node found among equally deep ones.
        if (states.has(ATSPI_STATE_FOCUSED) && frame.depth > bestDepth) {
            if (best)
                g_object_unref(best);
            best = static_cast<AtspiAccessible *>(g_object_ref(node));
            bestDepth = frame.depth;
        }
        // A list that manages its descendants may have thousands of them; it is the element.
        if (frame.depth < searchDepthLimit && !states.has(ATSPI_STATE_MANAGES_DESCENDANTS)) {
            GError *error = nullptr;
            const gint count = atspi_accessible_get_child_count(node, &error);
            // An application that does not answer: stop asking it.
            failed = error != nullptr || overBudget();
            dropError(error);
            // Pushed last to first, so that the child at index 0 is taken off the stack first and
            // nodes are visited in tree order.
            for (gint i = count - 1; i >= 0 && !failed; --i) {
                AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, &error);
                failed = error != nullptr || overBudget();
                dropError(error);
                if (child)
                    stack.append({child, frame.depth + 1});
            }
        }
        g_object_unref(node);
    }
    return best;
}

// Outside an inspection the timer is invalid and this is false.
bool AtspiAccessibility::overBudget() const {
    return m_inspection.isValid() && m_inspection.elapsed() >= callTimeoutMs;
}

std::optional<FocusedElement> AtspiAccessibility::focusedElement(qint64 processId) {
    if (processId <= 0 || !ensureAtspi())
        return std::nullopt;
    // One time-out for the whole inspection: an application that lets one call time out is
    // not asked again.
    m_inspection.start();
    const auto done = qScopeGuard([this] { m_inspection.invalidate(); });
    GError *error = nullptr;

    // The element that the focus events named last, if it is that application's and still
    // focused.
    if (m_focused) {
        // A reference of its own keeps the node alive through the calls below, even if m_focused
        // is replaced meanwhile.
        AtspiAccessible *focused = static_cast<AtspiAccessible *>(g_object_ref(m_focused));
        const guint pid = atspi_accessible_get_process_id(focused, &error);
        std::optional<FocusedElement> element;
        if (error) {
            dropError(error);
        } else if (qint64(pid) == processId && StateSetRef(focused).has(ATSPI_STATE_FOCUSED) &&
                   !overBudget()) {
            element = elementOf(focused);
        }
        g_object_unref(focused);
        // With the time used up, even an empty result is returned here rather than starting the
        // tree search.
        if (element || overBudget())
            return element;
    }

    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return std::nullopt;
    std::optional<FocusedElement> element;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    dropError(error);
    // A failed count is negative and skips the loop. An application of the right process without a
    // focused node does not end it, since another entry may have the same process id.
    for (gint i = 0; i < count && !element && !overBudget(); ++i) {
        AtspiAccessible *application = atspi_accessible_get_child_at_index(desktop, i, &error);
        dropError(error);
        if (!application)
            continue;
        const guint pid = atspi_accessible_get_process_id(application, &error);
        if (error)
            dropError(error);
        else if (qint64(pid) == processId) {
            if (AtspiAccessible *found = searchFocused(application)) {
                if (!overBudget())
                    element = elementOf(found);
                g_object_unref(found);
            }
        }
        g_object_unref(application);
    }
    g_object_unref(desktop);
    return element;
}
