#!/usr/bin/python3
# Prints, as one JSON line, the role and text of the focused element of the application with
# the given process id (or of any application with 0): {"role": "...", "text": "..."}.
# A paragraph of a document is read with its sibling paragraphs, one per line; a sheet as the
# cell under its cursor ("cell": "A2", its "text") and the texts of its first cells ("cells").
import json
import sys

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from atspi_focus import focused_in  # noqa: E402


def focused_of(app):
    """The focused element of the application's active window; browsers keep a focused
    document in each of their hidden windows too."""
    frames = [app.get_child_at_index(i) for i in range(app.get_child_count())]
    active = [f for f in frames if f is not None and f.get_state_set().contains(Atspi.StateType.ACTIVE)]
    for root in active or [app]:
        node, _ = focused_in(root)
        if node is not None:
            return node
    return None


def text_of(node, depth=0):
    """The node's text, with each embedded object (U+FFFC: a browser's block or inline child)
    replaced by that child's text; blocks one per line."""
    try:
        count = Atspi.Text.get_character_count(node)
        text = Atspi.Text.get_text(node, 0, count)
    except Exception:
        return None
    if "\ufffc" not in text or depth > 8:
        return text
    children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    parts = [text_of(child, depth + 1) or "" if child is not None else "" for child in children]
    if not text.replace("\ufffc", "").strip():
        return "\n".join(parts)
    out, index = [], 0
    for character in text:
        if character == "\ufffc" and index < len(parts):
            out.append(parts[index])
            index += 1
        else:
            out.append(character)
    return "".join(out)


def cell_text(cell):
    try:
        return Atspi.Text.get_text(cell, 0, Atspi.Text.get_character_count(cell))
    except Exception:
        return None


def sheet(table):
    """A spreadsheet's table manages its cells and keeps the focus itself; the cell under the
    cursor tells it in its own state. Among the first rows and columns: that cell, and the
    texts of the cells that hold one, by name ("A1")."""
    active, cells = None, {}
    try:
        for row in range(min(Atspi.Table.get_n_rows(table), 8)):
            for column in range(min(Atspi.Table.get_n_columns(table), 4)):
                cell = Atspi.Table.get_accessible_at(table, row, column)
                if cell is None:
                    continue
                text = cell_text(cell)
                if text:
                    cells[cell.get_name()] = text
                if cell.get_state_set().contains(Atspi.StateType.FOCUSED):
                    active = cell
    except Exception:
        pass
    return active, cells


def main():
    pid = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        if pid and app.get_process_id() != pid:
            continue
        node = focused_of(app)
        if node is None:
            continue
        role = node.get_role_name()
        if node.get_role() == Atspi.Role.TABLE and "Table" in node.get_interfaces():
            cell, cells = sheet(node)
            print(json.dumps({"role": role, "pid": app.get_process_id(), "cells": cells,
                              "cell": cell.get_name() if cell is not None else None,
                              "text": cell_text(cell) if cell is not None else None}))
            return 0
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
