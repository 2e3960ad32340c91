#!/usr/bin/python3
# A small GTK 3 window that the real-application tests type into:
#   gtk_targets.py password        a password entry with the focus
import sys

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    if sys.argv[1:] != ["password"]:
        print("usage: gtk_targets.py password", file=sys.stderr)
        return 2
    window = Gtk.Window(title="quillcast-target")
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    entry = Gtk.Entry()
    entry.set_visibility(False)
    window.add(entry)
    window.show_all()
    entry.grab_focus()
    Gtk.main()
    return 0


sys.exit(main())
