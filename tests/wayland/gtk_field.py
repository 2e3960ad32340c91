#!/usr/bin/python3
# A GTK 3 window with a multi-line field for the Wayland key tests. Answers "ready PID" once the
# window has the keyboard focus; then reads commands, one a line, from standard input:
#   dump   answers the field's text as a JSON string
#   quit   ends the program
import json
import os
import sys

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="quillcast-wayland-target")
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    view = Gtk.TextView()
    window.add(view)
    window.show_all()
    view.grab_focus()

    def announce():
        if not window.is_active():
            return True
        print("ready", os.getpid(), flush=True)
        return False
    GLib.timeout_add(20, announce)

    def command(channel, _condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        if line.strip() == "dump":
            buffer = view.get_buffer()
            text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
            print(json.dumps(text), flush=True)
        return True
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    Gtk.main()


main()
