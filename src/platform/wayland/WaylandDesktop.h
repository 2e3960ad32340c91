#pragma once

#include "AtspiAccessibility.h"
#include "AtspiEditableText.h"
#include "AtspiWorkspace.h"
#include "DesktopEntryNames.h"
#include "L10n.h"
#include "WaylandKeyRoad.h"
#include "SessionLock.h"
#include "SessionLockSecureInput.h"
#include "WlClipboardPasteboard.h"

#include <QGuiApplication>

// Every back end of the desktop ports for a Wayland session, where no client may look at
// another's windows: the frontmost application and its field come from the accessibility
// bus, and texts go into fields through their editable text.
struct WaylandDesktop {
    WaylandDesktop() {
        // The clipboard tools borrow the focus: keys wait until the window has it back.
        AtspiBus &bus = accessibility.bus();
        pasteboard.followFocus([&bus] { return bus.activeApplication(); });
        QObject::connect(&bus, &AtspiBus::windowActivation, &pasteboard,
                         &WlClipboardPasteboard::windowActivation);
    }
    WaylandDesktop(const WaylandDesktop &) = delete;
    WaylandDesktop &operator=(const WaylandDesktop &) = delete;

    static bool ownWindowActive() {
        // Our own windows are known to the toolkit even when they are not on the bus.
        return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
               QGuiApplication::focusWindow() != nullptr;
    }

    DesktopEntryNames names;
    SessionLock sessionLock;
    // Looking at other applications takes the accessibility bus only.
    AtspiAccessibility accessibility{{}};
    // Named in the receipt's language: the desktop entry that runs the process's executable,
    // else the entry that the toolkit's program name matches, else that name.
    AtspiWorkspace workspace{accessibility.bus(), &WaylandDesktop::ownWindowActive,
                             [this](const AtspiWorkspace::Facts &facts) {
                                 const QString language = L10n::languageCode();
                                 std::optional<QString> name = names.nameForProcess(
                                     facts.processId, facts.windowTitle, language);
                                 if (!name && !facts.ownName.isEmpty())
                                     name = names.nameFor(facts.ownName, facts.ownName, language);
                                 return name;
                             },
                             [this](qint64 pid) { return names.needsWindowTitle(pid); }};
    SessionLockSecureInput secureInput{[this] { return sessionLock.isLocked(); }};
    // The compositor's keys: remote keys, and the paste chord for fields without editable text
    // (the road that the session offers).
    WaylandKeyRoad keyEvents;
    AtspiEditableText editableText{accessibility.bus()};
    WlClipboardPasteboard pasteboard;
};
