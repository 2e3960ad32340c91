#!/usr/bin/python3
# Small GTK 3 windows that the real-application tests type into:
#   gtk_targets.py terminal FILE   a VTE terminal running `cat > FILE`
#   gtk_targets.py password        a password entry with the focus
import sys

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="quillcast-target")
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    if sys.argv[1] == "terminal":
        gi.require_version("Vte", "2.91")
        from gi.repository import Vte
        terminal = Vte.Terminal()
        terminal.spawn_async(Vte.PtyFlags.DEFAULT, None,
                             ["/bin/sh", "-c", 'stty -echoctl; exec cat > "$0"', sys.argv[2]],
                             None, GLib.SpawnFlags.DEFAULT, None, None, -1, None, None)
        window.add(terminal)
        focus = terminal
    else:
        entry = Gtk.Entry()
        entry.set_visibility(False)
        window.add(entry)
        focus = entry
    window.show_all()
    focus.grab_focus()
    Gtk.main()


main()
