#!/usr/bin/python3
# Answers the RemoteDesktop portal's consent dialog through AT-SPI, as a user would:
#   portal_dialog.py allow     ticks "Allow remote interaction", then Share
#   portal_dialog.py cancel    Cancel
#   portal_dialog.py close     closes the dialog's window
# Waits up to 20 s for the dialog; exits 0 once it pressed the button, 1 without a dialog.
import sys
import time
import warnings

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)


def find(node, role, name, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.get_role() == role and node.get_name().replace("_", "").startswith(name):
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name, depth + 1)
            if found is not None:
                return found
    except Exception:
        pass
    return None


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name().startswith("xdg-desktop-portal"):
            check = find(app, Atspi.Role.CHECK_BOX, "Allow remote interaction")
            if check is not None:
                return app, check
    return None, None


def act(node, wanted):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i) == wanted:
            return node.do_action(i)
    return False


def main():
    answer = sys.argv[1]
    deadline = time.monotonic() + 20
    app, check = dialog()
    while check is None and time.monotonic() < deadline:
        time.sleep(0.1)
        app, check = dialog()
    if check is None:
        print("no dialog", file=sys.stderr)
        return 1
    if answer == "close":
        frame = check
        while frame is not None and frame.get_role() != Atspi.Role.FRAME:
            frame = frame.get_parent()
        return 0 if frame is not None and act(frame, "window.close") else 1

    def ticked():
        return check.get_state_set().contains(Atspi.StateType.CHECKED)

    if answer == "allow" and not ticked():
        act(check, "toggle")
        while not ticked() and time.monotonic() < deadline:
            time.sleep(0.05)
    # The dialog takes a click only once it has settled after the toggle: try until it does.
    name = "Share" if answer == "allow" else "Cancel"
    while time.monotonic() < deadline:
        button = find(app, Atspi.Role.PUSH_BUTTON, name)
        if button is not None and act(button, "click"):
            return 0
        time.sleep(0.1)
    print("no button", name, file=sys.stderr)
    return 1


sys.exit(main())
