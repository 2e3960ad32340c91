#!/usr/bin/python3
# Prints, as one JSON line, the role and text of the focused element of the application with
# the given process id (or of any application with 0): {"role": "...", "text": "..."}.
# A paragraph of a document is read with its sibling paragraphs, one per line.
import json
import sys

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 4000


def focused_in(node, depth=0, seen=None):
    seen = seen if seen is not None else [0]
    seen[0] += 1
    if seen[0] > LIMIT or depth > 60:
        return None
    try:
        states = node.get_state_set()
        if depth > 1 and not states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE):
            return None
        best = node if states.contains(Atspi.StateType.FOCUSED) else None
        if states.contains(Atspi.StateType.MANAGES_DESCENDANTS):
            return best
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            found = focused_in(child, depth + 1, seen)
            if found is not None:
                best = found
        return best
    except Exception:
        return None


def text_of(node):
    try:
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count)
    except Exception:
        return None


def main():
    pid = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        if pid and app.get_process_id() != pid:
            continue
        node = focused_in(app)
        if node is None:
            continue
        role = node.get_role_name()
        text = text_of(node)
        if node.get_role() == Atspi.Role.PARAGRAPH and node.get_parent() is not None:
            parent = node.get_parent()
            lines = [text_of(parent.get_child_at_index(j)) or ""
                     for j in range(parent.get_child_count())]
            text = "\n".join(lines)
        print(json.dumps({"role": role, "text": text, "pid": app.get_process_id()}))
        return 0
    print(json.dumps({"role": None, "text": None}))
    return 1


sys.exit(main())
