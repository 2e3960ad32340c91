#pragma once

#include "Accessibility.h"
#include "AtspiBus.h"

#include <QObject>

#include <functional>

// The accessibility port on AT-SPI, for X11 and Wayland sessions alike. The focused element
// comes from the applications' focus events; when the latest one is not the asked
// application's (it was focused before we listened, or its events were missed) or has no text
// (a text field's viewport), a bounded search of that application's tree finds its deepest
// focused element, preferring one with text. All of it runs on
// asynchronous calls under one deadline per inspection.
class AtspiAccessibility final : public QObject, public Accessibility {
    Q_OBJECT
public:
    // hasKeyEvents tells whether synthetic key events can be posted (part of being trusted).
    explicit AtspiAccessibility(std::function<bool()> hasKeyEvents, QObject *parent = nullptr);
    ~AtspiAccessibility() override;

    bool isProcessTrusted() override;
    TrustRequest requestTrust() override;
    void focusedElement(qint64 processId, FocusedElementHandler done) override;

    AtspiBus &bus() { return m_bus; }

    // The bound of one whole inspection, and of each call in it, in milliseconds.
    static constexpr int inspectionTimeoutMs = 1500;
    // Bounds of the fallback search through an application's tree.
    static constexpr int searchNodeLimit = 3000;
    static constexpr int searchDepthLimit = 48;

    // What an element's role, states and interfaces say, in the port's terms. Public for the
    // tests.
    static FocusedElement describe(int atspiRole, bool singleLine, bool multiLine, bool editable,
                                   bool editableTextInterface);

private:
    class Inspection;
    AtspiBus m_bus;
    std::function<bool()> m_hasKeyEvents;
};
