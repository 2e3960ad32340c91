#!/usr/bin/python3
# Presses, as a user's click would, the push button named NAME in the active window of the
# application with the given process id (of any application with 0); prints {"pressed": true}
# once done, {"pressed": false} where no such button shows.
import json
import sys

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 4000


def button_in(node, name, seen):
    seen[0] += 1
    if seen[0] > LIMIT:
        return None
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                found = button_in(child, name, seen)
                if found is not None:
                    return found
    except Exception:
        pass
    return None


def main():
    pid, name = int(sys.argv[1]), sys.argv[2]
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or (pid and app.get_process_id() != pid):
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is None or not frame.get_state_set().contains(Atspi.StateType.ACTIVE):
                continue
            button = button_in(frame, name, [0])
            if button is not None and Atspi.Action.do_action(button, 0):
                print(json.dumps({"pressed": True}))
                return 0
    print(json.dumps({"pressed": False}))
    return 1


sys.exit(main())
