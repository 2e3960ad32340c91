#pragma once

// Before the process ends on X11: what it still serves of the clipboard (the user's content
// put back after a paste, a text copied in the window) goes to the desktop's clipboard
// manager, within a bound, and then the selections are let go.
//
// Qt makes the same handover when the application object goes, but waits up to five seconds
// for the manager's answer, and the managers that keep their own copy of every clipboard
// (Xfce's) never answer: quitting took seconds. Here the manager gets the request while the
// event loop still serves the clipboard; it may fetch as long as it keeps asking; silence or
// the bound ends the wait, and nothing is left for Qt to hand over.
namespace X11ClipboardHandover {

struct Bounds {
    // No request from the manager for this long: it saves nothing on request (or has what
    // it needs), and the wait ends.
    int quietMs = 300;
    // The whole handover, however busy the manager.
    int totalMs = 2000;
};

enum class Outcome {
    notX11,      // no X11 connection of Qt's: nothing to do
    nothingHeld, // we own neither the clipboard nor the primary selection
    noManager,   // no clipboard manager runs: Qt has nothing to wait for either
    primaryOnly, // only the primary selection was ours, which managers are not asked to save
    saved,       // the manager answered that it has saved the clipboard
    unanswered,  // the manager did not answer within the bounds
};

// Runs the handover on the calling (GUI) thread, with an event loop of its own. The
// QGuiApplication must still stand.
Outcome run(Bounds bounds = {});

} // namespace X11ClipboardHandover
