#!/usr/bin/python3
# The eyes of bench_apps: finds the focused field of an application through AT-SPI and tells,
# on the monotonic clock, when a text shows in it. Also the Wayland control: a text inserted
# into that field through its editable text, with nothing of Quillcast between.
#
# One JSON request per line on standard input, one JSON answer per line on standard output:
#   {"find": PID, "timeout": S, "multiline": B}
#                                       -> {"found": true, "role": R, "text": T} | {"found": false}
#   {"watch": TOKEN, "timeout": S}      -> {"watching": true}, then {"seen": NS} | {"missed": TEXT}
#   {"insert": TEXT, "timeout": S}      -> {"inserted": NS, "ok": B, "seen": NS} | {..., "missed": TEXT}
#   {"paste": TEXT, "timeout": S}       -> the same, through wl-copy and Ctrl+V from mutter's
#                                          remote desktop (fields that take no insertion)
# NS: time.monotonic_ns(), CLOCK_MONOTONIC, the clock the driver reads too.
import json
import os
import subprocess
import sys
import time

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# The focused element is found as the tests' own field reader finds it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "apps"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from atspi_focus import focused_in  # noqa: E402

POLL_S = 0.002


def active_cell(table):
    """A sheet's cell under the cursor: the sheet manages its cells, and the cell's own state
    tells (looked for among the first rows and columns)."""
    try:
        rows = min(Atspi.Table.get_n_rows(table), 20)
        columns = min(Atspi.Table.get_n_columns(table), 8)
        for row in range(rows):
            for column in range(columns):
                cell = Atspi.Table.get_accessible_at(table, row, column)
                if cell is not None and cell.get_state_set().contains(Atspi.StateType.FOCUSED):
                    return cell
    except Exception:
        pass
    return None


def focused_of(pid, multiline=False):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if pid and app.get_process_id() != pid:
                continue
            frames = [app.get_child_at_index(j) for j in range(app.get_child_count())]
            active = [f for f in frames
                      if f is not None and f.get_state_set().contains(Atspi.StateType.ACTIVE)]
        except Exception:
            continue
        for root in active or [app]:
            node, _ = focused_in(root)
            if node is not None and "Table" in node.get_interfaces():
                node = active_cell(node)
            if node is None or "Text" not in node.get_interfaces():
                continue
            # A browser's address bar has the focus before the page's field.
            if multiline and not node.get_state_set().contains(Atspi.StateType.MULTI_LINE):
                continue
            return node
    return None


def text_of(node, depth=0):
    """The node's text, after the texts of a browser's embedded children (U+FFFC): enough to
    tell whether a text is there."""
    count = Atspi.Text.get_character_count(node)
    text = Atspi.Text.get_text(node, 0, count)
    if "\ufffc" not in text or depth > 8:
        return text
    parts = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        try:
            parts.append(text_of(child, depth + 1) if child is not None else "")
        except Exception:
            parts.append("")
    return "".join(parts) + text


class Watcher:
    def __init__(self):
        self.pid = 0
        self.multiline = False
        self.node = None

    def current_text(self):
        """The field's text; the field is looked up again when it went away (a browser may
        replace its accessible objects)."""
        for _ in range(2):
            if self.node is None:
                self.node = focused_of(self.pid, self.multiline)
                if self.node is None:
                    return None
            try:
                return text_of(self.node)
            except Exception:
                self.node = None
        return None

    def find(self, pid, timeout, multiline):
        self.pid = pid
        self.multiline = multiline
        self.node = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.current_text()
            if text is not None:
                return {"found": True, "role": self.node.get_role_name(), "text": text}
            time.sleep(0.25)
        return {"found": False}

    def wait_for(self, token, timeout, answer):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.current_text()
            if last is not None and token in last:
                answer["seen"] = time.monotonic_ns()
                return answer
            time.sleep(POLL_S)
        answer["missed"] = last
        return answer

    def insert(self, text, timeout):
        """At the caret, with the length in UTF-8 bytes (GTK, LibreOffice) or UTF-16 units
        (Qt); the bench's texts are ASCII, where all three agree."""
        ok = False
        try:
            if self.node is None:
                self.node = focused_of(self.pid, self.multiline)
            caret = Atspi.Text.get_caret_offset(self.node)
            ok = Atspi.EditableText.insert_text(self.node, caret, text, len(text))
        except Exception as error:  # noqa: BLE001
            return {"inserted": time.monotonic_ns(), "ok": False, "missed": str(error)}
        return self.wait_for(text, timeout, {"inserted": time.monotonic_ns(), "ok": bool(ok)})


class Keys:
    """A remote-desktop session of mutter's of our own: its keyboard types the paste chord."""
    NAME = "org.gnome.Mutter.RemoteDesktop"
    SESSION = "org.gnome.Mutter.RemoteDesktop.Session"

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.path = self.call("/org/gnome/Mutter/RemoteDesktop", self.NAME, "CreateSession",
                              None, GLib.VariantType("(o)")).unpack()[0]
        self.call(self.path, self.SESSION, "Start")

    def call(self, path, interface, method, args=None, reply=None):
        return self.bus.call_sync(self.NAME, path, interface, method, args, reply,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def chord(self, keysyms):
        for keysym in keysyms:
            self.call(self.path, self.SESSION, "NotifyKeyboardKeysym",
                      GLib.Variant("(ub)", (keysym, True)))
        for keysym in reversed(keysyms):
            self.call(self.path, self.SESSION, "NotifyKeyboardKeysym",
                      GLib.Variant("(ub)", (keysym, False)))


CONTROL_L, SHIFT_L, KEY_V = 0xffe3, 0xffe1, 0x76


def main():
    watcher = Watcher()
    keys = None
    for line in sys.stdin:
        request = json.loads(line)
        timeout = float(request.get("timeout", 10))
        if "find" in request:
            answer = watcher.find(int(request["find"]), timeout, bool(request.get("multiline")))
        elif "watch" in request:
            print(json.dumps({"watching": True}), flush=True)
            answer = watcher.wait_for(request["watch"], timeout, {})
        elif "insert" in request:
            answer = watcher.insert(request["insert"], timeout)
        elif "paste" in request:
            text = request["paste"]
            if keys is None:
                keys = Keys()
            # wl-copy stays behind to serve the text, until the next owner takes over.
            subprocess.run(["wl-copy", "--", text], timeout=5, check=False)
            keys.chord([CONTROL_L, SHIFT_L, KEY_V] if request.get("terminal")
                       else [CONTROL_L, KEY_V])
            answer = watcher.wait_for(text, timeout, {"inserted": time.monotonic_ns(), "ok": True})
        else:
            answer = {"error": "unknown request"}
        print(json.dumps(answer), flush=True)
    return 0


sys.exit(main())
