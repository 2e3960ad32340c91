#!/usr/bin/python3
# One GTK process with two top-level windows, "first" and "second", each with a line field, as
# a user has two documents of one editor open. two_windows.py 3|4. Commands, one a line on
# standard input; one answer a line:
#   activate NAME   presents the window and focuses its field; answers "active NAME" once the
#                   window is active
#   renew NAME      destroys the window's field and puts a new one in its place, focused;
#                   answers "renewed NAME"
#   dialog NAME     opens a dialog with a field of its own over the window, focused; answers
#                   "dialog NAME" once the dialog is active
#   undialog        closes the dialog; answers "undialog"
#   state           answers "state NAME": the window that is active ("none" when none is)
#   dump            answers a JSON object with the text of each field ("dialog" while one is open)
#   quit            ends the program
# On start it answers "ready PID" once one of its windows is active.
import json
import os
import sys

import gi
VERSION = sys.argv[1]
gi.require_version("Gtk", "4.0" if VERSION == "4" else "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def add(box, widget):
    box.add(widget) if VERSION == "3" else box.append(widget)


def show(window):
    window.show_all() if VERSION == "3" else window.present()


def when_active(window, line):
    def check():
        if not window.is_active():
            window.present()
            return True
        answer(line)
        return False
    GLib.timeout_add(20, check)


class Windows:
    def __init__(self, make_window):
        self.windows, self.boxes, self.fields = {}, {}, {}
        self.dialog = None
        self.dialog_field = None
        self.make_window = make_window
        for name in ("second", "first"):
            window = make_window("quillcast-" + name)
            window.set_default_size(500, 200)
            box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
            field = Gtk.Entry()
            add(box, field)
            window.set_child(box) if VERSION == "4" else window.add(box)
            self.windows[name], self.boxes[name], self.fields[name] = window, box, field
            show(window)
            field.grab_focus()

    def command(self, line):
        words = line.split(" ")
        if words[0] == "quit":
            os._exit(0)
        elif words[0] == "dump":
            texts = {name: field.get_text() for name, field in self.fields.items()}
            if self.dialog_field is not None:
                texts["dialog"] = self.dialog_field.get_text()
            answer(json.dumps(texts))
        elif words[0] == "state":
            active = [name for name, window in self.windows.items() if window.is_active()]
            if self.dialog is not None and self.dialog.is_active():
                active = ["dialog"]
            answer("state " + (active[0] if active else "none"))
        elif words[0] == "activate":
            name = words[1]
            self.windows[name].present()
            self.fields[name].grab_focus()
            when_active(self.windows[name], "active " + name)
        elif words[0] == "renew":
            name = words[1]
            box, old = self.boxes[name], self.fields[name]
            box.remove(old)
            if VERSION == "3":
                old.destroy()
            field = Gtk.Entry()
            add(box, field)
            if VERSION == "3":
                field.show()
            self.fields[name] = field
            field.grab_focus()
            answer("renewed " + name)
        elif words[0] == "dialog":
            name = words[1]
            dialog = self.make_window("quillcast-dialog")
            dialog.set_transient_for(self.windows[name])
            dialog.set_modal(True)
            dialog.set_default_size(300, 100)
            field = Gtk.Entry()
            dialog.set_child(field) if VERSION == "4" else dialog.add(field)
            self.dialog, self.dialog_field = dialog, field
            show(dialog)
            field.grab_focus()
            when_active(dialog, "dialog " + name)
        elif words[0] == "undialog":
            self.dialog.destroy()
            self.dialog, self.dialog_field = None, None
            answer("undialog")


def read_commands(source, condition, windows, pending):
    data = os.read(source, 4096)
    if not data:
        os._exit(0)
    pending[0] += data
    while b"\n" in pending[0]:
        line, pending[0] = pending[0].split(b"\n", 1)
        windows.command(line.decode().strip())
    return True


def start(make_window):
    windows = Windows(make_window)
    pending = [b""]
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, read_commands, windows, pending)
    # Either window may come up active: a Wayland compositor gives the focus as it sees fit.
    def ready():
        if not any(window.is_active() for window in windows.windows.values()):
            return True
        answer("ready %d" % os.getpid())
        return False
    GLib.timeout_add(20, ready)


if VERSION == "3":
    def make3(title):
        window = Gtk.Window(title=title)
        window.connect("destroy", lambda *_: None)
        return window
    start(make3)
    Gtk.main()
else:
    from gi.repository import Gio
    app = Gtk.Application(application_id="com.lanternpost.QuillcastTwoWindows",
                          flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("activate",
                lambda a: start(lambda title: Gtk.ApplicationWindow(application=a, title=title)))
    app.run([])
