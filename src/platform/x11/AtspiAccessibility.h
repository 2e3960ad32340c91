#pragma once

#include "Accessibility.h"

#include <QElapsedTimer>
#include <QString>

using AtspiAccessible = struct _AtspiAccessible;
using AtspiEventListener = struct _AtspiEventListener;
using AtspiEvent = struct _AtspiEvent;

class X11Display;

// Accessibility through AT-SPI. The focused element is tracked from the applications'
// object:state-changed:focused events (delivered through GLib, which Qt's event dispatcher
// runs on the main loop); when the latest event does not belong to the asked application, a
// bounded search of its tree finds its deepest focused element. Every call to another
// application is bounded by a time-out, so a hung application cannot hang the receiver.
class AtspiAccessibility final : public Accessibility {
public:
    // display must outlive this object.
    explicit AtspiAccessibility(X11Display &display);
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility &) = delete;
    AtspiAccessibility &operator=(const AtspiAccessibility &) = delete;

    bool isProcessTrusted() override;
    TrustRequest requestTrust() override;
    std::optional<FocusedElement> focusedElement(qint64 processId) override;

    // Time-out of one call to an application, and of one whole inspection, in milliseconds.
    static constexpr int callTimeoutMs = 3000;
    // Bounds of the fallback search through an application's tree.
    static constexpr int searchNodeLimit = 4000;
    static constexpr int searchDepthLimit = 48;

    // What an element's role and states say, AT-SPI terms turned into the port's. Public for
    // the tests.
    static FocusedElement describe(int atspiRole, bool singleLine, bool multiLine, bool editable,
                                   bool editableTextInterface);

private:
    bool ensureAtspi();
    void onEvent(AtspiEvent *event);
    static void eventCallback(AtspiEvent *event, void *self);
    std::optional<bool> accessibilityEnabled();
    std::optional<FocusedElement> elementOf(AtspiAccessible *accessible);
    AtspiAccessible *searchFocused(AtspiAccessible *application);
    void forgetFocused();
    bool overBudget() const;

    X11Display &m_display;
    bool m_initialised = false;
    bool m_initFailed = false;
    AtspiEventListener *m_listener = nullptr;
    AtspiAccessible *m_focused = nullptr; // the latest element that gained the focus (ref)
    QElapsedTimer m_inspection;           // running while focusedElement asks
};
