#!/usr/bin/python3
# A GTK window that the Wayland entry tests type into: a line field, a multi-line field and a
# password field. gtk_fields.py 3|4; or gtk_fields.py terminal FILE: a VTE terminal running
# `cat > FILE` (a field without editable text), answering "ready PID" and nothing else. Commands, one a line on standard input; one answer a line:
#   focus NAME        focuses the field, answers "focused NAME"
#   select NAME A B   selects characters A to B of the field, answers "selected"
#   set NAME TEXT     makes TEXT the field's text (\n for a line break), answers "set"
#   dump              answers a JSON object with the text of each field
#   caret NAME        answers "caret N": the caret's offset in the field, in characters
#   slow NAME SECONDS the field takes SECONDS for each insertion (its main loop sleeps inside
#                     it, as a busy application does), answers "slow"
#   quit              ends the program
# On start it answers "ready PID" once its window is active.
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


class Fields:
    def __init__(self, window):
        self.window = window
        self.line = Gtk.Entry()
        self.multi = Gtk.TextView()
        self.multi.set_size_request(400, 120)
        if VERSION == "3":
            self.password = Gtk.Entry()
            self.password.set_visibility(False)
        else:
            self.password = Gtk.PasswordEntry()
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for widget in (self.line, self.multi, self.password):
            box.add(widget) if VERSION == "3" else box.append(widget)
        if VERSION == "3":
            window.add(box)
        else:
            window.set_child(box)
        self.fields = {"line": self.line, "multi": self.multi, "password": self.password}

    def text(self, name):
        widget = self.fields[name]
        if widget is self.multi:
            buffer = widget.get_buffer()
            return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        return widget.get_text()

    def command(self, line):
        words = line.split(" ", 2)
        if words[0] == "quit":
            os._exit(0)
        elif words[0] == "dump":
            answer(json.dumps({name: self.text(name) for name in self.fields}))
        elif words[0] == "caret":
            widget = self.fields[words[1]]
            if widget is self.multi:
                buffer = widget.get_buffer()
                answer("caret %d" % buffer.get_iter_at_mark(buffer.get_insert()).get_offset())
            else:
                answer("caret %d" % widget.get_position())
        elif words[0] == "focus":
            self.fields[words[1]].grab_focus()
            answer("focused " + words[1])
        elif words[0] == "set":
            widget = self.fields[words[1]]
            text = words[2].replace("\\n", "\n") if len(words) > 2 else ""
            if widget is self.multi:
                widget.get_buffer().set_text(text, -1)
            else:
                widget.set_text(text)
            answer("set")
        elif words[0] == "slow":
            import time
            seconds = float(words[2])
            widget = self.fields[words[1]]
            target = widget.get_buffer() if widget is self.multi else widget
            target.connect("insert-text", lambda *_: time.sleep(seconds))
            answer("slow")
        elif words[0] == "select":
            name, start, end = words[1], *map(int, words[2].split())
            widget = self.fields[name]
            if widget is self.multi:
                buffer = widget.get_buffer()
                buffer.select_range(buffer.get_iter_at_offset(start), buffer.get_iter_at_offset(end))
            else:
                widget.select_region(start, end)
            answer("selected")


def read_commands(source, condition, fields, pending):
    data = os.read(source, 4096)
    if not data:
        os._exit(0)
    pending[0] += data
    while b"\n" in pending[0]:
        line, pending[0] = pending[0].split(b"\n", 1)
        fields.command(line.decode().strip())
    return True


def start(window):
    fields = Fields(window)
    if VERSION == "3":
        window.show_all()
    else:
        window.present()
    fields.line.grab_focus()
    pending = [b""]
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, read_commands, fields, pending)

    def ready():
        if not window.is_active():
            return True
        answer("ready %d" % os.getpid())
        return False
    GLib.timeout_add(20, ready)


def terminal(path):
    gi.require_version("Vte", "2.91")
    from gi.repository import Vte
    window = Gtk.Window(title="quillcast-terminal")
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    view = Vte.Terminal()
    view.spawn_async(Vte.PtyFlags.DEFAULT, None,
                     ["/bin/sh", "-c", 'stty -echoctl; exec cat > "$0"', path],
                     None, GLib.SpawnFlags.DEFAULT, None, None, -1, None, None)
    # Terminals bind the paste chord themselves (the widget has none): as GNOME's does.
    from gi.repository import Gdk

    def on_key(widget, event):
        chord = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK
        if (event.state & chord) == chord and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            widget.paste_clipboard()
            return True
        return False
    view.connect("key-press-event", on_key)
    window.add(view)
    window.show_all()
    view.grab_focus()

    def ready():
        if not window.is_active():
            return True
        answer("ready %d" % os.getpid())
        return False
    GLib.timeout_add(20, ready)
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, lambda *_: os._exit(0))  # any command: quit
    Gtk.main()


if VERSION == "terminal":
    terminal(sys.argv[2])
elif VERSION == "3":
    window = Gtk.Window(title="quillcast-fields")
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    start(window)
    Gtk.main()
else:
    from gi.repository import Gio
    app = Gtk.Application(application_id="com.lanternpost.QuillcastFields",
                          flags=Gio.ApplicationFlags.NON_UNIQUE)
    app.connect("activate", lambda a: start(Gtk.ApplicationWindow(application=a, title="quillcast-fields")))
    app.run([])
