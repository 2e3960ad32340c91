#pragma once

#include <QString>

#include <functional>
#include <optional>

// Where the accessibility back end finds an element again; opaque to everybody else.
struct ElementAddress {
    QString owner;
    QString path;
    bool isNull() const { return owner.isEmpty() || path.isEmpty(); }
    friend bool operator==(const ElementAddress &, const ElementAddress &) = default;
};

// What the accessibility layer tells about the element that has the keyboard focus.
struct FocusedElement {
    // "AXTextField" (single-line text), "AXTextArea" (multi-line text, terminal), "AXComboBox";
    // empty for every other or unknown role.
    QString role;
    // "AXSecureTextField" for a password field; empty otherwise.
    QString subrole;
    // The element's text can be edited in place: state EDITABLE together with the EditableText
    // interface. False when it cannot be told.
    bool selectedTextSettable = false;
    // A terminal emulator's text view; its paste chord carries Shift.
    bool terminal = false;
    // No control at all but a surface that the application draws itself (a drawing area, a
    // plain panel, the window): its text, if it has one, is hidden from accessibility.
    bool drawnByApplication = false;
    // The element itself, for changing its text in place; null when the back end cannot.
    ElementAddress address;
    friend bool operator==(const FocusedElement &, const FocusedElement &) = default;
};

// The accessibility port: permission to look at other applications and their focused element.
// Reads only: nothing here changes the focus or any text.
class Accessibility {
public:
    // What a request for trust did.
    enum class TrustRequest {
        alreadyEnabled, // accessibility was on before the request; nothing changed
        enabled,        // accessibility has just been switched on
        failed,         // it could not be switched on (no accessibility bus, call refused)
    };

    virtual ~Accessibility() = default;
    // True when this process may read other applications' elements and drive them: the
    // accessibility bus is reachable with accessibility enabled, and the display is open with
    // synthetic key events available. Asks without changing anything and without prompting.
    virtual bool isProcessTrusted() = 0;
    // Switches the desktop's accessibility on (org.a11y.Status.IsEnabled = true). Returns at
    // once; applications started before the switch expose their fields only after a restart,
    // which the caller tells the user.
    virtual TrustRequest requestTrust() = 0;
    using FocusedElementHandler = std::function<void(std::optional<FocusedElement> element)>;
    // Finds the focused element of the application with this process id (the deepest, unless
    // a shallower focused one has text and the deeper one has none) and hands it to done, exactly once: at once or later, never after this object is gone. Absent when
    // the application is not on the accessibility bus, has no focused element, or did not
    // answer within the back end's bound (a frozen application costs that bound, not more).
    // Never waits on the application: the caller's event loop keeps running.
    virtual void focusedElement(qint64 processId, FocusedElementHandler done) = 0;
};
