#!/usr/bin/python3
# Prints, as one JSON line, the text of the multi-line field of each window of the application
# with the given process id, by the window's title up to its first " - ", and the title of the
# window that says it is active: {"winA": "...", "winB": "...", "active": "winB"}.
import json
import sys

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 4000


def field_in(node, seen):
    seen[0] += 1
    if seen[0] > LIMIT:
        return None
    try:
        states = node.get_state_set()
        if states.contains(Atspi.StateType.EDITABLE) and states.contains(Atspi.StateType.MULTI_LINE):
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = field_in(child, seen) if child is not None else None
            if found is not None:
                return found
    except Exception:
        return None
    return None


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    texts = {}
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            name = (window.get_name() or "") if window is not None else ""
            if not name:
                continue
            if window.get_state_set().contains(Atspi.StateType.ACTIVE):
                texts["active"] = name.split(" - ")[0]
            field = field_in(window, [0])
            if field is not None:
                count = Atspi.Text.get_character_count(field)
                texts[name.split(" - ")[0]] = Atspi.Text.get_text(field, 0, count)
    print(json.dumps(texts))


main()
